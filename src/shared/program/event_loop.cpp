#include "shared/program/event_loop.hpp"

#include <boost/asio/steady_timer.hpp>

#include <boost/system/system_error.hpp>
#include <string>
#include <system_error>

#include "shared/base/error_text.hpp"

namespace kavra {

std::optional<Error> createEventLoop(std::optional<boost::asio::io_context>& loop, int concurrencyHint) {
    try {
        loop.emplace(concurrencyHint);
        // The loop opens its descriptors (epoll, an eventfd, a timerfd) only when its
        // first timer or socket needs them; this makes that happen here.
        boost::asio::steady_timer first(*loop);
    } catch (const boost::system::system_error& failure) {
        return Error{errorText(failure.code())};
    }
    return std::nullopt;
}

std::optional<Error> startLoopThread(std::thread& thread, boost::asio::io_context& loop) {
    try {
        thread = std::thread([&loop] { loop.run(); });
    } catch (const std::system_error& failure) {
        return Error{errorText(failure.code())};
    }
    return std::nullopt;
}

}  // namespace kavra
