// What a connection's socket still holds that its peer has not acknowledged. A write
// completes once the kernel has taken the bytes; only when this count is 0 has the peer
// taken them, and only then does an orderly close leave the kernel nothing to keep.
#pragma once

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace kavra {

// Bytes in the socket's send queue not yet acknowledged by the peer, or -1 when the
// socket cannot tell.
inline int unacknowledgedBytes(int fd) {
    int bytes = 0;
    return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

}  // namespace kavra
