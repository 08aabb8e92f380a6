/*
 * Accepts viewers and sees each one through its life on the event loop. The accept loop waits
 * until the listener is readable, drains its queue with accept4 and wraps each descriptor in a
 * Connection owned by a coroutine of its own. That coroutine hands a shared client record to the
 * hub, writes the record's queue until it ends or a write fails, then hands the same record over
 * again and closes. Both coroutines describe what they are waiting for through callbacks given to
 * enterTask.
 */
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

// Owns fd from the call on: it ends up in the returned Connection or is closed here, and null
// tells the caller to skip it.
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

enum class HandlerStep { registering, streaming, ending };

std::string describeHandler(HandlerStep step, const client& record) {
    using namespace std::chrono;
    std::string waiting;
    switch (step) {
        case HandlerStep::registering: waiting = "waiting for the hub to take its record on addchan"; break;
        case HandlerStep::ending: waiting = "waiting for the hub to take its record on rmchan"; break;
        case HandlerStep::streaming:
            waiting = record.conn->isWaitingForRoom() ? "writing a chunk, waiting for room in the socket"
                                                      : "waiting on its queue";
            break;
    }
    // Read through the record because the hub's table holds the live deadline while the socket is
    // lent; negative once it has passed.
    const auto left = duration_cast<milliseconds>(record.deadline() - Connection::Clock::now()).count();
    return waiting + "; peer " + record.conn->peerAddress() + ", pending " + std::to_string(record.pending.load()) +
           ", chunks queued " + std::to_string(record.ch.size()) + (record.ch.closed() ? " (queue closed)" : "") +
           ", deadline in " + std::to_string(left) + " ms";
}

}  // namespace

asio::awaitable<void> handleConnection(std::shared_ptr<Connection> c, ClientChannel& addchan,
                                       ClientChannel& rmchan, TaskRegistry* tasks) {
    auto record = std::make_shared<client>(c);
    HandlerStep step = HandlerStep::registering;
    // The callback reads step and record by reference, so both are declared before entered and
    // outlive it.
    auto entered = enterTask(tasks, "connection handler", [&step, &record] { return describeHandler(step, *record); });
    // Set before the hub learns of the client, so time spent registering counts against the first
    // write.
    c->setDeadline(Connection::Clock::now() + writeDeadline);
    co_await addchan.send(record);
    step = HandlerStep::streaming;
    // Returns once the queue is closed and drained or a write has failed; either way the record
    // must still be deregistered.
    co_await record->writeLinesFrom();
    step = HandlerStep::ending;
    // The hub takes the record before the connection closes.
    co_await rmchan.send(record);
    c->close();
}

asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor ln, ClientChannel& addchan, ClientChannel& rmchan,
                                 TaskRegistry* tasks) {
    auto executor = co_await asio::this_coro::executor;
    std::uint64_t accepted = 0;
    bool pausing = false;
    const int listenFd = ln.native_handle();
    const std::string listenText = "accept tcp " + localAddress(listenFd) + ": accept4: ";
    asio::steady_timer retry(executor);
    std::chrono::milliseconds retryPause = firstRetryPause;
    auto entered = enterTask(tasks, "accept loop", [&] {
        return std::string(pausing ? "pausing after a failed accept" : "waiting for a connection") + " on " +
               localAddress(listenFd) + "; connections accepted: " + std::to_string(accepted);
    });

    for (;;) {
        auto [waitError] = co_await ln.async_wait(asio::ip::tcp::acceptor::wait_read, asTuple);
        (void)waitError;  // accept4 below reports whatever is wrong
        // Take every connection already queued: a burst of viewers joins in one pass.
        for (;;) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            // The listener has to be non-blocking: the drain ends on EAGAIN, and a blocking
            // accept4 would hold the event loop's thread once the queue is empty.
            int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                retryPause = firstRetryPause;
                ++accepted;
                if (auto connection = adopt(executor, fd, peer)) {
                    asio::co_spawn(executor, handleConnection(std::move(connection), addchan, rmchan, tasks),
                                   asio::detached);
                }
                continue;
            }
            // Copied at once, before a later call can change errno.
            const int code = errno;
            if (code == EAGAIN || code == EWOULDBLOCK) break;
            // Connections that died before being taken, and interruptions, are no failure.
            if (code == EINTR || code == ECONNABORTED) continue;
            printLine(listenText + errnoText(code));
            retry.expires_after(retryPause);
            pausing = true;
            co_await retry.async_wait(asTuple);
            pausing = false;
            // Failures in a row pause for 5, 10, 20 and so on to 640 ms, then 1000, since 1280 is
            // capped; one accepted connection resets the pause to 5.
            retryPause = std::min(retryPause * 2, longestRetryPause);
            break;
        }
    }
}

}  // namespace kavra
