// Which one of the host's addresses the responder publishes.
#pragma once

#include <asio/ip/address.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kavra::mdns {

// The last non-loopback IPv4 address (IPv4-mapped IPv6 addresses count as IPv4) when
// there is one, else the last IPv6 address other than ::1, as text; empty when there is
// neither.
std::optional<std::string> chooseAddress(const std::vector<asio::ip::address>& addrs);

}  // namespace kavra::mdns
