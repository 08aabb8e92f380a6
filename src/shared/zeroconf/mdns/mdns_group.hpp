// Where Multicast DNS is spoken (RFC 6762 section 3): port 5353 and the groups 224.0.0.251
// and ff02::fb, the same for the responder and the querier. The IPv6 group is link-local,
// so its endpoint names the interface.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstdint>

namespace kavra::mdns {

inline constexpr std::uint16_t mdnsPort = 5353;

inline boost::asio::ip::udp::endpoint multicastGroup(bool v6, unsigned interfaceIndex) {
    if (!v6) return {boost::asio::ip::make_address_v4("224.0.0.251"), mdnsPort};
    auto group = boost::asio::ip::make_address_v6("ff02::fb");
    group.scope_id(interfaceIndex);
    return {group, mdnsPort};
}

}  // namespace kavra::mdns
