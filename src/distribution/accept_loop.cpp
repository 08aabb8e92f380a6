#include "distribution/accept_loop.hpp"

#include <algorithm>
#include "base/as_tuple.hpp"
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/error_text.hpp"
#include "base/log.hpp"
#include "distribution/peer_address.hpp"

namespace kavra {
namespace {

constexpr std::chrono::milliseconds firstRetryPause(5);
constexpr std::chrono::milliseconds longestRetryPause(1000);

std::string localAddress(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) return "?";
    return formatPeerAddress(address);
}

std::shared_ptr<Connection> adopt(const asio::any_io_executor& executor, int fd, const sockaddr_storage& peer) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    asio::ip::tcp protocol = peer.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    asio::ip::tcp::socket socket(executor);
    std::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<Connection>(std::move(socket), formatPeerAddress(peer));
}

}  // namespace

asio::awaitable<void> handleConnection(std::shared_ptr<Connection> c, ClientChannel& addchan,
                                       ClientChannel& rmchan) {
    auto executor = co_await asio::this_coro::executor;
    auto record = std::make_shared<client>(c, executor);
    c->setDeadline(Connection::Clock::now() + writeDeadline);
    co_await addchan.send(record);
    co_await record->writeLinesFrom();
    // The hub takes the record before the connection closes.
    co_await rmchan.send(record);
    c->close();
}

asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor ln, ClientChannel& addchan, ClientChannel& rmchan) {
    auto executor = co_await asio::this_coro::executor;
    const int listenFd = ln.native_handle();
    const std::string listenText = "accept tcp " + localAddress(listenFd) + ": accept4: ";
    asio::steady_timer retry(executor);
    std::chrono::milliseconds retryPause = firstRetryPause;

    for (;;) {
        auto [waitError] = co_await ln.async_wait(asio::ip::tcp::acceptor::wait_read, asTuple);
        (void)waitError;  // accept4 below reports whatever is wrong
        // Take every connection already queued: a burst of viewers joins in one pass.
        for (;;) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                retryPause = firstRetryPause;
                if (auto connection = adopt(executor, fd, peer)) {
                    asio::co_spawn(executor, handleConnection(std::move(connection), addchan, rmchan), asio::detached);
                }
                continue;
            }
            const int code = errno;
            if (code == EAGAIN || code == EWOULDBLOCK) break;
            // Connections that died before being taken, and interruptions, are no failure.
            if (code == EINTR || code == ECONNABORTED) continue;
            printLine(listenText + errnoText(code));
            retry.expires_after(retryPause);
            co_await retry.async_wait(asTuple);
            retryPause = std::min(retryPause * 2, longestRetryPause);
            break;
        }
    }
}

}  // namespace kavra
