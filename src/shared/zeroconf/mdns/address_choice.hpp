// Which of the host's addresses the responder publishes on an interface.
#pragma once

#include "shared/zeroconf/mdns/link_prefixes.hpp"

#include <boost/asio/ip/address.hpp>

#include <vector>

namespace kavra::mdns {

// The addresses of the interface `interfaceIndex` (RFC 6762 section 6.2: a peer on one link
// must not be sent the addresses of another), or of every interface for index 0: its IPv4
// addresses other than loopback when it has any, else its IPv6 addresses other than ::1,
// in the kernel's order.
std::vector<boost::asio::ip::address> publishedAddresses(const std::vector<InterfacePrefix>& prefixes,
                                                  unsigned interfaceIndex);

}  // namespace kavra::mdns
