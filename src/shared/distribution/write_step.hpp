// One step of a chunk's write to a client's socket, without waiting. A write sends all of
// a chunk's bytes or fails.
#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/socket.h>
#include <sys/types.h>

namespace kavra {

// Sends what the socket takes and advances `sent`. Returns 0 when all `size` bytes are
// sent, EAGAIN when the rest needs room, or the socket's errno value. A plain number:
// this runs once per chunk per client.
inline int writeStep(int fd, const std::byte* data, std::size_t size, std::size_t& sent) {
    // One send even for zero bytes, so that a reset connection reports itself.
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

}  // namespace kavra
