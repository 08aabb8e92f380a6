#include "server/generators/child_reaper.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shared/base/as_tuple.hpp"

namespace kavra {

boost::asio::awaitable<void> reapWhenEnded(pid_t pid, std::chrono::milliseconds pollInterval) {
    auto executor = co_await boost::asio::this_coro::executor;
    // A process descriptor is always close-on-exec.
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (ended >= 0) {
        boost::asio::posix::stream_descriptor watch(executor, ended);
        auto [ec] = co_await watch.async_wait(boost::asio::posix::stream_descriptor::wait_read, asTuple);
        (void)ec;  // on any failure the polling below still reaps it
    }
    boost::asio::steady_timer later(executor);
    // 0 while it runs; its pid once reaped; -1 if it is not ours to reap.
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        later.expires_after(pollInterval);
        co_await later.async_wait(asTuple);
    }
}

}  // namespace kavra
