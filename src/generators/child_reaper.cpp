#include "generators/child_reaper.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/as_tuple.hpp"

namespace kavra {

asio::awaitable<void> reapWhenEnded(pid_t pid, std::chrono::milliseconds pollInterval) {
    auto executor = co_await asio::this_coro::executor;
    // A process descriptor is always close-on-exec.
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (ended >= 0) {
        asio::posix::stream_descriptor watch(executor, ended);
        auto [ec] = co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asTuple);
        (void)ec;  // on any failure the polling below still reaps it
    }
    asio::steady_timer later(executor);
    // 0 while it runs; its pid once reaped; -1 if it is not ours to reap.
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        later.expires_after(pollInterval);
        co_await later.async_wait(asTuple);
    }
}

}  // namespace kavra
