// Which subnets each interface is on, to tell a querier on the link from one that is not.
// Answering off-link sources would turn the responder into a reflector for spoofed
// queries, so only on-link queriers get a reply.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <vector>

namespace kavra::mdns {

struct InterfacePrefix {
    unsigned interfaceIndex = 0;
    boost::asio::ip::address address;
    unsigned prefixLength = 0;
    bool operator==(const InterfacePrefix&) const = default;
};

// True when `source` is link-local (169.254.0.0/16, fe80::/10) or lies inside one of the
// prefixes of the interface it arrived on.
bool isOnLink(const boost::asio::ip::address& source, unsigned arrivalInterface,
              const std::vector<InterfacePrefix>& prefixes);

// The addresses of all interfaces as the kernel reports them now; nothing when they cannot
// be read (no descriptor left for the netlink socket, for one), and the caller goes on
// with what it read before.
std::optional<std::vector<InterfacePrefix>> readInterfacePrefixes();

}  // namespace kavra::mdns
