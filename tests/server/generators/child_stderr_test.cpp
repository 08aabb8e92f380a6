// A child's standard error in the log: whole lines with the program's name before them,
// long lines in pieces, a last line without its newline, and no more than the burst.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "server/generators/child_stderr.hpp"
#include "support/log_lines.hpp"
#include "support/stderr_capture.hpp"

namespace kavra {
namespace {

// What the relay logs of `written`, sent through a pipe that then closes.
std::vector<std::string> relayed(const std::string& written) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    boost::asio::io_context io;
    testing::StderrCapture log;
    boost::asio::co_spawn(io, relayChildStderr(boost::asio::posix::stream_descriptor(io, fds[0]), "raspivid"),
                          boost::asio::detached);
    for (std::size_t at = 0; at < written.size();) {
        // Small writes, so that lines arrive split across reads.
        const ssize_t n = ::write(fds[1], written.data() + at, std::min<std::size_t>(700, written.size() - at));
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
        io.poll();
    }
    ::close(fds[1]);
    io.run();
    return testing::logMessages(log.text());
}

TEST(ChildStderr, LinesArriveWithTheProgramsNameWholeOrInPieces) {
    const std::string longLine(2500, 'x');
    EXPECT_EQ(relayed("ERROR: *** no cameras available ***\nsecond\r\n\n" + longLine + "\nlast without a newline"),
              (std::vector<std::string>{"raspivid: ERROR: *** no cameras available ***", "raspivid: second",
                                        "raspivid: " + std::string(childLineBytes, 'x'),
                                        "raspivid: " + std::string(childLineBytes, 'x'),
                                        "raspivid: " + std::string(2500 - 2 * childLineBytes, 'x'),
                                        "raspivid: last without a newline"}));
}

TEST(ChildStderr, AFloodOfLinesIsCutToTheBurst) {
    std::string flood;
    for (std::size_t i = 0; i < 10 * childLinesPerMinute; ++i) flood += "line " + std::to_string(i) + "\n";
    const std::vector<std::string> messages = relayed(flood);
    ASSERT_EQ(messages.size(), childLinesPerMinute);
    EXPECT_EQ(messages.back(), "raspivid: line " + std::to_string(childLinesPerMinute - 1));
}

}  // namespace
}  // namespace kavra
