// What a child writes on its standard error, in the server's log: each line prefixed with
// the program's name ("raspivid: ERROR: *** no cameras available ***"), so that the log
// of the service says why the camera failed, not only that its stream ended. A child
// can write as much as it likes, so its lines are rate-limited: a burst a minute, then
// the count of those held back with the next one written.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <string>

namespace kavra {

// Lines of a child in the log per minute, and the longest line logged whole.
inline constexpr std::size_t childLinesPerMinute = 20;
inline constexpr std::size_t childLineBytes = 1024;

// Logs the lines that arrive on `readingEnd` as "<program>: <line>" until end of file or
// a read error. A line longer than childLineBytes is logged in pieces of that size; a
// last line without a newline is logged at end of file.
boost::asio::awaitable<void> relayChildStderr(boost::asio::posix::stream_descriptor readingEnd,
                                              std::string program);

}  // namespace kavra
