/*
 * Waits for the listening socket to become readable, then takes queued connections with accept4
 * until none is left, turning each into an asio socket for the hub. The descriptor reserve is
 * asked for before each accept; when descriptors run short the loop sleeps a fixed 100 ms, while
 * other accept errors are printed and slept off with a doubling pause. After either sleep control
 * returns to the readiness wait. The two flags and the counter serve only the status text given to
 * the task registry.
 */
#include "server/accept/accept_loop.hpp"

#include <algorithm>
#include "shared/base/as_tuple.hpp"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shared/base/error_text.hpp"
#include "shared/base/log.hpp"
#include "shared/base/rate_limited_line.hpp"
#include "shared/distribution/descriptor_reserve.hpp"
#include "shared/distribution/peer_address.hpp"

namespace kavra {
namespace {

constexpr std::chrono::milliseconds firstRetryPause(5);
// Doubling from 5 ms, the pauses run 5, 10, 20 and so on to 640, then stay at 1000.
constexpr std::chrono::milliseconds longestRetryPause(1000);
constexpr std::chrono::milliseconds reservePause(100);

std::string localAddress(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) return "?";
    return formatPeerAddress(address);
}

// Hands the accepted socket to the hub; false if asio could not take it (it is closed).
bool adopt(Hub& hub, const boost::asio::any_io_executor& executor, int fd, const sockaddr_storage& peer) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The protocol has to match the family the descriptor was opened with. On a dual-stack
    // listener IPv4 clients also arrive as AF_INET6, so the peer's family is the socket's.
    boost::asio::ip::tcp protocol = peer.ss_family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4();
    boost::asio::ip::tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.assign(protocol, fd, ec);
    // A failed assign leaves the descriptor without an owner, so it would leak if it were not
    // closed here.
    if (ec) {
        ::close(fd);
        return false;
    }
    hub.join(std::move(socket), formatPeerAddress(peer));
    return true;
}

}  // namespace

boost::asio::awaitable<void> acceptLoop(boost::asio::ip::tcp::acceptor ln, Hub& hub, TaskRegistry* tasks) {
    auto executor = co_await boost::asio::this_coro::executor;
    std::uint64_t accepted = 0;
    bool pausing = false;
    const int listenFd = ln.native_handle();
    const std::string listenText = "accept tcp " + localAddress(listenFd) + ": accept4: ";
    boost::asio::steady_timer retry(executor);
    std::chrono::milliseconds retryPause = firstRetryPause;
    DescriptorReserve reserve;
    bool atReserve = false;
    // Said once a minute at most: peers can cause it at will.
    RateLimitedLine reserveLine;
    // The lambda reads the locals by reference, so its text shows their values at the moment of
    // the call; they are declared earlier and so outlive this object.
    auto entered = enterTask(tasks, "accept loop", [&] {
        return std::string(pausing     ? "pausing after a failed accept"
                           : atReserve ? "pausing at the descriptor reserve"
                                       : "waiting for a connection") +
               " on " +
               localAddress(listenFd) + "; connections accepted: " + std::to_string(accepted);
    });

    for (;;) {
        auto [waitError] = co_await ln.async_wait(boost::asio::ip::tcp::acceptor::wait_read, asTuple);
        (void)waitError;  // accept4 below reports whatever is wrong
        // Take every connection already queued: a burst of viewers joins in one pass.
        for (;;) {
            bool full = !reserve.hold();
            int code = 0;
            if (!full) {
                sockaddr_storage peer{};
                socklen_t length = sizeof peer;
                const int fd =
                    ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) {
                    // A successful accept ends the run of failures, so the next failure starts at
                    // 5 ms again.
                    retryPause = firstRetryPause;
                    if (adopt(hub, executor, fd, peer)) ++accepted;
                    // The new connection has already been handed over; only those queued behind it
                    // wait.
                    if (!reserve.letGoIfFull()) continue;
                    full = true;
                } else {
                    code = errno;
                    // The limit, with the reserve still held: let it go to the others.
                    if (code == EMFILE || code == ENFILE) {
                        reserve.letGo();
                        full = true;
                    }
                }
            }
            if (full) {
                // The connections wait in the listener's queue; a client that leaves
                // makes room.
                reserveLine.logEvent("Not accepting connections: only the", DescriptorReserve::reserve,
                                     "descriptors kept for the stream and the announcement are left");
                atReserve = true;
                // Without a pause the listener, still readable, would end the next wait at once
                // and the loop would spin.
                retry.expires_after(reservePause);
                co_await retry.async_wait(asTuple);
                atReserve = false;
                break;
            }
            // The queue is empty: the normal way out of the inner loop. It needs a non-blocking
            // listener, or accept4 would block the event loop here.
            if (code == EAGAIN || code == EWOULDBLOCK) break;
            // Connections that died before being taken, and interruptions, are no failure.
            if (code == EINTR || code == ECONNABORTED) continue;
            tell(listenText + errnoText(code));
            retry.expires_after(retryPause);
            pausing = true;
            co_await retry.async_wait(asTuple);
            pausing = false;
            retryPause = std::min(retryPause * 2, longestRetryPause);
            break;
        }
    }
}

}  // namespace kavra
