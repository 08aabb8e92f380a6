/*
 * Turns the bytes a child writes on its standard error into prefixed, rate-limited log lines, and
 * lets other tasks wait for the end of that work. The constructor starts the relay as its own
 * task; the relay's completion handler and the waiting coroutines meet in a shared State, whose
 * timer is both deadline and wake-up signal.
 */
#include "server/generators/child_stderr.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <string_view>
#include <utility>

#include "shared/base/as_tuple.hpp"
#include "shared/base/rate_limited_line.hpp"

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
            // The rest is shorter than a full piece and stays in pending for the next read: 2500
            // bytes without a newline give two pieces of 1024 and leave 452.
            if (!whole && pending.size() - start < childLineBytes) break;
            std::string_view line(pending.data() + start, whole ? end - start : childLineBytes);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // Blank lines are skipped, as is the empty one left when the newline of a 1024-byte
            // line arrives in a later read.
            if (!line.empty()) limit.logEvent(prefix, line);
            start += whole ? end - start + 1 : childLineBytes;
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) limit.logEvent(prefix, pending);
}

struct ChildStderr::State {
    explicit State(const boost::asio::any_io_executor& executor) : relayEnded(executor) {}
    bool ended = false;
    bool limitSet = false;
    // Waited on by lastLines until the limit; cancelled when the relay ends.
    boost::asio::steady_timer relayEnded;
};

ChildStderr::ChildStderr(const boost::asio::any_io_executor& executor,
                         boost::asio::posix::stream_descriptor readingEnd, std::string program)
    : state_(std::make_shared<State>(executor)) {
    // The handler owns a share of the State, so the relay may outlast the ChildStderr copies.
    boost::asio::co_spawn(executor, relayChildStderr(std::move(readingEnd), std::move(program)),
                          [state = state_](std::exception_ptr) {
                              // Cancelling wakes only the waits already pending; the flag lets
                              // later callers of lastLines return at once.
                              state->ended = true;
                              state->relayEnded.cancel();
                          });
}

boost::asio::awaitable<void> ChildStderr::lastLines(std::chrono::milliseconds limit) const {
    // Held here too: the wait must not outlive the timer it waits on.
    const std::shared_ptr<State> state = state_;
    if (state->ended) co_return;
    // Setting the expiry would cancel the waits already started, so only the first sets it.
    if (!std::exchange(state->limitSet, true)) state->relayEnded.expires_after(limit);
    // A second caller arriving 600 ms into a 1000 ms limit waits at most 400 ms more.
    co_await state->relayEnded.async_wait(asTuple);
}

}  // namespace kavra
