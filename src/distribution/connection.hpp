// An accepted TCP connection as its handler sees it: the socket, the peer address fixed
// at accept, and the write deadline.
//
// The deadline is one point in time on the monotonic clock, moved 5 seconds ahead after
// each completed write; time spent waiting on the queue counts against it. A write that
// begins after it fails without sending; a write stuck on a full socket fails when it
// passes.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <system_error>

namespace kavra {

class alignas(64) Connection : public std::enable_shared_from_this<Connection> {
public:
    using Clock = std::chrono::steady_clock;

    Connection(asio::ip::tcp::socket socket, std::string peerAddress);

    const std::string& peerAddress() const { return peerAddress_; }
    Clock::time_point deadline() const { return deadline_; }
    // When the last call of writeNow read the clock, just before it sent.
    Clock::time_point lastAttempt() const { return lastAttempt_; }
    void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }
    // The socket's descriptor, -1 once closed.
    int fd() const { return fd_; }

    // A write sends all of a chunk's bytes or fails: with a timeout when the deadline
    // passes first, or with the socket's error; zero bytes still check both.
    //
    // Its first step, without waiting: fails with ETIMEDOUT once the deadline has passed,
    // else sends what the socket takes now and advances `sent`. Returns 0 when all is
    // sent, EAGAIN when the rest needs room (waitForRoom(), then call this again), or the
    // socket's errno value. A plain number: this runs once per chunk per client.
    int writeNow(const std::byte* data, std::size_t size, std::size_t& sent);

    // writeNow's step on a descriptor and deadline held elsewhere (a socket lent for
    // in-place writes), for a write that begins at `now`.
    static int writeNow(int fd, Clock::time_point deadline, Clock::time_point now, const std::byte* data,
                        std::size_t size, std::size_t& sent) {
        if (now >= deadline) return ETIMEDOUT;
        // One send even for zero bytes, so a reset connection reports itself.
        do {
            ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return EAGAIN;
            return errno;
        } while (sent < size);
        return 0;
    }

    // Waits until the socket takes more, or fails with a timeout at the deadline. The
    // deadline's timer is armed once per write, however often the write waits.
    asio::awaitable<std::error_code> waitForRoom();

    // Ends a write that waited: disarms the deadline's timer.
    void endWrite();

    // Shuts the socket; errors are of no interest at this point.
    void close();

    // Whether a write is parked on a full send buffer, for diagnostics.
    bool isWaitingForRoom() const { return waitingForRoom_; }

private:
    // What every write touches comes first and shares a cache line.
    Clock::time_point deadline_{};
    Clock::time_point lastAttempt_{};
    int fd_;
    asio::ip::tcp::socket socket_;
    std::string peerAddress_;
    // Armed only while a write waits for room; most writes complete without it.
    std::optional<asio::steady_timer> deadlineTimer_;
    unsigned waitGeneration_ = 0;
    bool deadlineArmed_ = false;
    bool waitingForRoom_ = false;
};

}  // namespace kavra
