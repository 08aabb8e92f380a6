// The log facility's entries as they reach standard error.
#include <gtest/gtest.h>

#include <regex>

#include "base/log.hpp"
#include "support/log_lines.hpp"
#include "support/stderr_capture.hpp"

namespace kavra {
namespace {

using kavra::testing::logMessages;
using kavra::testing::StderrCapture;

TEST(Log, EntriesCarryTheDateAndTimePrefixAndTheirOperandsSpacedByForm) {
    StderrCapture log;
    logLine("New client:", "10.0.0.1:5000");
    logLine("Using port", 12345);
    logText("formatted without a newline");
    logText("formatted with one\n");
    printErrorLine("plain", 7);
    const std::string text = log.text();
    // The anchor ties this check to the first entry alone; the comparison below covers the later
    // ones.
    EXPECT_TRUE(std::regex_search(text, std::regex("^" + kavra::testing::logPrefixPattern, std::regex::extended)))
        << text;
    // The two logText results look alike because a newline is added only where the text lacks one.
    // The "<no prefix>" mark shows that printErrorLine spaces its operands but writes no date and
    // time.
    EXPECT_EQ(logMessages(text),
              (std::vector<std::string>{"New client: 10.0.0.1:5000", "Using port 12345", "formatted without a newline",
                                        "formatted with one", "<no prefix> plain 7"}));
}

TEST(Log, TheFatalCallSpacesOnlyBetweenTwoOperandsThatAreNotStrings) {
    EXPECT_EQ(detail::joinSparse("Failed to start subcommand", Error{"exec: failed"}),
              "Failed to start subcommandexec: failed");
    // Error, 1 and 2 are not strings, so spaces part them; "b" is one, so neither side of it gets
    // a space.
    EXPECT_EQ(detail::joinSparse(Error{"a"}, 1, 2, "b", 'c'), "a 1 2b99");  // a char prints as its number
    // joinLine, by contrast, puts a space between strings too, and ends the line.
    EXPECT_EQ(detail::joinLine("Client is not keeping up, dropping", std::string("[::1]:5"), 3),
              "Client is not keeping up, dropping [::1]:5 3\n");
}

TEST(LogDeathTest, AFatalLineEndsTheProcessWithStatus1) {
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run.
    EXPECT_EXIT(fatalLine("Failed to read from muxer", Error{"broken pipe"}), ::testing::ExitedWithCode(1),
                "^" + kavra::testing::logPrefixPattern + "Failed to read from muxer broken pipe\n$");
}

}  // namespace
}  // namespace kavra
