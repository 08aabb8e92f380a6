/*
 * Opens the listening TCP socket and puts it on the event loop. openListener() makes it with plain
 * system calls and returns the socket, or an error text naming the call that failed.
 * watchListener() then moves the descriptor into an acceptor, so it needs a result that holds a
 * socket.
 */
#include "shared/distribution/listener.hpp"

#include <cerrno>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>

#include "shared/base/error_text.hpp"
#include "shared/base/log.hpp"

namespace kavra {
namespace {

// The kernel cuts a longer queue down to this limit, so asking for exactly that gets the longest
// one; SOMAXCONN serves when the file cannot be read or holds no positive number.
int largestBacklog() {
    int limit = 0;
    std::ifstream file("/proc/sys/net/core/somaxconn");
    if (file >> limit && limit > 0) return limit;
    return SOMAXCONN;
}

// The text alone: the socket made so far, if any, closes with the caller's result.
ListenResult failure(std::uint16_t port, const char* operation, int code) {
    ListenResult result;
    result.error = Error{"listen tcp :" + std::to_string(port) + ": " + operation + ": " + errnoText(code)};
    return result;
}

}  // namespace

ListenResult openListener(std::uint16_t port) {
    ListenResult result;
    result.socket.reset(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const bool dualStack = static_cast<bool>(result.socket);
    if (!dualStack) {
        // No IPv6 on this system: IPv4 alone.
        result.socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!result.socket) return failure(port, "socket", errno);
        result.protocol = boost::asio::ip::tcp::v4();
    }
    const int fd = result.socket.get();

    // Without this, a restart could fail to bind while connections of the previous run linger in
    // TIME_WAIT.
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) return failure(port, "setsockopt", errno);

    int bound;
    if (dualStack) {
        // Lets the one socket take IPv4 peers too, as IPv4-mapped addresses; it has to be set
        // before bind.
        int off = 0;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) < 0) {
            return failure(port, "setsockopt", errno);
        }
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (bound < 0) return failure(port, "bind", errno);

    if (::listen(fd, largestBacklog()) < 0) return failure(port, "listen", errno);
    return result;
}

boost::asio::ip::tcp::acceptor watchListener(boost::asio::io_context& loop, ListenResult& listening) {
    boost::asio::ip::tcp::acceptor acceptor(loop);
    boost::system::error_code failed;
    acceptor.assign(listening.protocol, listening.socket.get(), failed);
    if (failed) fatal("Failed to watch the listener", Error{errorText(failed)});
    // Let go only after assign() has succeeded: earlier, a failure would leave the descriptor
    // without an owner; kept, it would be closed twice.
    listening.socket.release();  // the acceptor's from here on
    return acceptor;
}

}  // namespace kavra
