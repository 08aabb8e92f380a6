/*
 * Opens client sockets, builds chunks with predictable bytes and collects what a peer sends.
 * readNow() drains the socket without blocking, and readFor() repeats it with poll() in between
 * until the peer closes or time runs out.
 */
#include "support/stream_sockets.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace kavra::testing {

int connectTo(const std::string& host, std::uint16_t port, int receiveBuffer) {
    sockaddr_storage storage{};
    socklen_t length;
    // A colon occurs in IPv6 literals but not in dotted IPv4 ones, so it picks the family.
    const int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    if (family == AF_INET) {
        auto& a = reinterpret_cast<sockaddr_in&>(storage);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        length = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in6&>(storage);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
        length = sizeof a;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

Chunk chunkOf(std::size_t size, std::uint32_t number) {
    std::vector<std::byte> bytes(size);
    // The low byte of number * 31 + offset: chunk 9 starts with 279 & 0xff = 23, then 24. The
    // pattern repeats every 256 bytes.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::byte>((number * 31 + i) & 0xff);
    return makeChunk(bytes);
}

std::string bytesOf(const Chunk& chunk) {
    // The explicit length keeps zero bytes inside the chunk.
    return std::string(reinterpret_cast<const char*>(chunk->data()), chunk->size);
}

Received readNow(int fd) {
    Received got;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            got.bytes.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        // Zero is an orderly close. EAGAIN or EWOULDBLOCK means drained and EINTR interrupted, so
        // the connection still counts as open; other errors count as closed.
        got.closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        got.reset = n < 0 && errno == ECONNRESET;
        return got;
    }
}

Received readFor(int fd, std::chrono::milliseconds timeout) {
    using namespace std::chrono;
    Received got;
    const auto end = steady_clock::now() + timeout;
    for (;;) {
        Received now = readNow(fd);
        got.bytes += now.bytes;
        if (now.closed) {
            got.closed = true;
            got.reset = now.reset;
            return got;
        }
        const auto left = duration_cast<milliseconds>(end - steady_clock::now()).count();
        // Checked after reading, so even a zero timeout collects what has already arrived.
        if (left <= 0) return got;
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
}

}  // namespace kavra::testing
