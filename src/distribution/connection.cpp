#include "distribution/connection.hpp"

#include "base/as_tuple.hpp"
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

namespace kavra {
namespace {

// Fires when a write has waited for room until the deadline: its wait is cancelled,
// unless that write has ended in the meantime.
struct DeadlineExpiry {
    std::weak_ptr<Connection> connection;
    asio::ip::tcp::socket* socket;
    const unsigned* generation;
    unsigned armedGeneration;

    void operator()(const std::error_code& ec) const {
        auto alive = connection.lock();
        if (ec || !alive || *generation != armedGeneration) return;
        std::error_code ignored;
        socket->cancel(ignored);
    }
};

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, std::string peerAddress)
    : fd_(socket.native_handle()), socket_(std::move(socket)), peerAddress_(std::move(peerAddress)) {}

int Connection::writeNow(const std::byte* data, std::size_t size, std::size_t& sent) {
    lastAttempt_ = Clock::now();
    return writeNow(fd_, deadline_, lastAttempt_, data, size, sent);
}

asio::awaitable<std::error_code> Connection::waitForRoom() {
    if (!deadlineArmed_) {
        if (!deadlineTimer_) deadlineTimer_.emplace(socket_.get_executor());
        deadlineArmed_ = true;
        ++waitGeneration_;
        deadlineTimer_->expires_at(deadline_);
        deadlineTimer_->async_wait(DeadlineExpiry{weak_from_this(), &socket_, &waitGeneration_, waitGeneration_});
    }
    waitingForRoom_ = true;
    auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, asTuple);
    waitingForRoom_ = false;
    // Checked whatever the wait says: an expiry may cancel it, or arrive just after it.
    if (Clock::now() >= deadline_) co_return asio::error::timed_out;
    co_return ec;
}

void Connection::endWrite() {
    if (!deadlineArmed_) return;
    deadlineArmed_ = false;
    ++waitGeneration_;
    deadlineTimer_->cancel();
}

void Connection::close() {
    fd_ = -1;
    std::error_code ignored;
    socket_.close(ignored);
}

}  // namespace kavra
