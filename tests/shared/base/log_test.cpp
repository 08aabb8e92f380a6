// The log facility's entries as they reach standard error.
#include <gtest/gtest.h>

#include <regex>

#include "shared/base/log.hpp"
#include "support/log_lines.hpp"
#include "support/stderr_capture.hpp"

namespace kavra {
namespace {

using kavra::testing::logMessages;
using kavra::testing::StderrCapture;

// logBlock ends an entry with a newline only if the text has none, so both forms come back as one
// line each. warn writes without date and time, which logMessages marks with "<no prefix>".
TEST(Log, EntriesCarryTheDateAndTimePrefixAndTheirOperandsSpacedByForm) {
    StderrCapture log;
    logEvent("New client:", "10.0.0.1:5000");
    logEvent("Using port", 12345);
    logBlock("formatted without a newline");
    logBlock("formatted with one\n");
    warn("plain", 7);
    const std::string text = log.text();
    EXPECT_TRUE(std::regex_search(text, std::regex("^" + kavra::testing::logPrefixPattern, std::regex::extended)))
        << text;
    EXPECT_EQ(logMessages(text),
              (std::vector<std::string>{"New client: 10.0.0.1:5000", "Using port 12345", "formatted without a newline",
                                        "formatted with one", "<no prefix> plain 7"}));
}

TEST(Log, OperandsAreSpacedAndCharsPrintAsNumbers) {
    // The char 'c' comes out as its code, 99, and an Error as its bare text.
    EXPECT_EQ(detail::joinLine(Error{"a"}, 1, "b", 'c'), "a 1 b 99\n");
    EXPECT_EQ(detail::joinLine("Client is not keeping up, dropping", std::string("[::1]:5"), 3),
              "Client is not keeping up, dropping [::1]:5 3\n");
}

// EXPECT_EXIT runs the call in a child process, so the test program survives it. The pattern is
// tied to both ends, so the line must be all that reaches standard error.
TEST(LogDeathTest, AFatalLineEndsTheProcessWithStatus1) {
    EXPECT_EXIT(fatal("Failed to read from muxer", Error{"broken pipe"}), ::testing::ExitedWithCode(1),
                "^" + kavra::testing::logPrefixPattern + "Failed to read from muxer broken pipe\n$");
}

}  // namespace
}  // namespace kavra
