/*
 * Opens a TCP socket that listens on a port at all local addresses, preferring one IPv6 socket
 * that also takes IPv4 and falling back to IPv4 alone. openListener creates, configures, binds and
 * listens in that order; a step that fails ends it through failure, which closes the descriptor
 * and names the step in the text.
 */
#include "distribution/listener.hpp"

#include <cerrno>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/error_text.hpp"

namespace kavra {
namespace {

int largestBacklog() {
    int limit = 0;
    std::ifstream file("/proc/sys/net/core/somaxconn");
    // A file that is missing, holds no number or holds one that is not positive leads to the
    // compile-time constant.
    if (file >> limit && limit > 0) return limit;
    return SOMAXCONN;
}

// The errno value arrives as an argument, taken before the close here could overwrite it.
ListenResult failure(std::uint16_t port, const char* operation, int code, int fd) {
    if (fd >= 0) ::close(fd);
    return {-1, "listen tcp :" + std::to_string(port) + ": " + operation + ": " + errnoText(code)};
}

}  // namespace

ListenResult openListener(std::uint16_t port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bool dualStack = fd >= 0;
    if (!dualStack) {
        // No IPv6 on this system: IPv4 alone.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return failure(port, "socket", errno, -1);
    }

    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        return failure(port, "setsockopt", errno, fd);
    }

    int result;
    if (dualStack) {
        int off = 0;
        // Set explicitly because the system's default may be IPv6 only, and before bind, after
        // which it can no longer change.
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) < 0) {
            return failure(port, "setsockopt", errno, fd);
        }
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (result < 0) return failure(port, "bind", errno, fd);

    if (::listen(fd, largestBacklog()) < 0) return failure(port, "listen", errno, fd);
    return {fd, {}};
}

}  // namespace kavra
