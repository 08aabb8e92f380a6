// Which addresses a camera on the LAN can have. An announcement may name any address, and
// kavra-view relays whatever answers there to whoever watches the tile: a service on this
// machine's loopback, kavra-view's own port, a host beyond the link. So an address is used
// only when a camera could really be there: not loopback, unspecified, multicast or
// broadcast, not kavra-view's own listening socket, and, when the interface it was heard
// on is known (the built-in querier), on that interface's link. A camera on this very host
// announces the host's own addresses, which pass.
#pragma once

#include "shared/zeroconf/mdns/link_prefixes.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kavra::view {

enum class AddressUse { usable, loopback, unspecified, multicast, broadcast, offLink, ownListener };

std::string_view addressUseText(AddressUse use);

struct CameraAddressRule {
    std::vector<mdns::InterfacePrefix> prefixes;  // this host's interfaces, as last read
    std::uint16_t ownPort = 0;                    // kavra-view's listening port; 0 for none

    // `heardOn`: the interface the announcement came in on, when known.
    AddressUse judge(const boost::asio::ip::address& address, std::uint16_t port,
                     std::optional<unsigned> heardOn) const;
};

}  // namespace kavra::view
