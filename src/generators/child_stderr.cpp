/*
 * Turns the bytes of a child's standard error into log lines: each read is appended to `pending`,
 * finished lines are cut off and sent through a rate limiter, and the unfinished rest waits for
 * the next read.
 */
#include "generators/child_stderr.hpp"

#include <array>
#include <chrono>
#include <string_view>

#include "base/as_tuple.hpp"
#include "base/rate_limited_line.hpp"

namespace kavra {

boost::asio::awaitable<void> relayChildStderr(boost::asio::posix::stream_descriptor readingEnd,
                                              std::string program) {
    const std::string prefix = program + ":";
    RateLimitedLine limit(std::chrono::minutes(1), childLinesPerMinute);
    std::string pending;
    std::array<char, 4096> buffer;
    for (;;) {
        auto [ec, n] = co_await readingEnd.async_read_some(boost::asio::buffer(buffer), asTuple);
        if (ec) break;
        pending.append(buffer.data(), n);
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = pending.find('\n', start);
            const bool whole = end != std::string::npos && end - start <= childLineBytes;
            // Stops for more bytes only while the rest is shorter than a full piece. A line of
            // 2500 bytes comes out as 1024, 1024 and 452.
            if (!whole && pending.size() - start < childLineBytes) break;
            std::string_view line(pending.data() + start, whole ? end - start : childLineBytes);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!line.empty()) limit.logEvent(prefix, line);
            start += whole ? end - start + 1 : childLineBytes;
        }
        // Erased once per read, after the loop, because `line` points into `pending`.
        pending.erase(0, start);
    }
    if (!pending.empty()) limit.logEvent(prefix, pending);
}

}  // namespace kavra
