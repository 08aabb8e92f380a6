#pragma once

#include <string>
#include <sys/socket.h>

namespace kavra {

// A peer's address as log lines show it: "203.0.113.7:51000" for IPv4 (also when it
// arrived IPv4-mapped on a dual-stack socket), "[2001:db8::1]:51000" for IPv6, with
// "%zone" inside the brackets where the address has a scope.
std::string formatPeerAddress(const sockaddr_storage& address);

}  // namespace kavra
