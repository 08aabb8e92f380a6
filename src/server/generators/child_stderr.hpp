// What a child writes on its standard error, in the server's log: each line prefixed with
// the program's name ("raspivid: ERROR: *** no cameras available ***"), so that the log
// of the service says why the camera failed, not only that its stream ended. A child
// can write as much as it likes, so its lines are rate-limited: a burst a minute, then
// the count of those held back with the next one written.
//
// A child's end shows on its standard output and on its standard error at the same
// moment, and the source may notice the first before the relay has read the second. So
// the source waits for the relay's end (lastLines) before its fatal line, for a second
// at most: a child's own child may hold the pipe open long after it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace kavra {

// Lines of a child in the log per minute, and the longest line logged whole.
inline constexpr std::size_t childLinesPerMinute = 20;
inline constexpr std::size_t childLineBytes = 1024;

// How long a source waits for a child's last lines before it writes its fatal line.
inline constexpr std::chrono::milliseconds lastLinesWait{1000};

// Logs the lines that arrive on `readingEnd` as "<program>: <line>" until end of file or
// a read error. A line longer than childLineBytes is logged in pieces of that size; a
// last line without a newline is logged at end of file.
boost::asio::awaitable<void> relayChildStderr(boost::asio::posix::stream_descriptor readingEnd,
                                              std::string program);

// relayChildStderr started as a task of its own on the loop, for as long as the child
// writes. Copies share the one relay.
class ChildStderr {
public:
    ChildStderr(const boost::asio::any_io_executor& executor, boost::asio::posix::stream_descriptor readingEnd,
                std::string program);

    // Ends once the relay has reached end of file or a read error, or after `limit`,
    // whichever comes first. Any number of tasks may wait; the first wait sets the limit.
    boost::asio::awaitable<void> lastLines(std::chrono::milliseconds limit = lastLinesWait) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kavra
