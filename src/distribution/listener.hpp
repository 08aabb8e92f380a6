// The listening socket: every local address, IPv4 and IPv6 together where the system
// offers a dual-stack socket, with address reuse and the largest backlog allowed.
#pragma once

#include <cstdint>
#include <string>

namespace kavra {

struct ListenResult {
    int fd = -1;  // close-on-exec, non-blocking
    // On failure, the text start-up prints: "listen tcp :12345: bind: address already in use".
    std::string error;
};

ListenResult openListener(std::uint16_t port);

}  // namespace kavra
