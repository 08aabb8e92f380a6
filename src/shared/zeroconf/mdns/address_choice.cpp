/*
 * Sorts the usable addresses into an IPv4 and an IPv6 list and returns just one of the two.
 */
#include "shared/zeroconf/mdns/address_choice.hpp"

#include <algorithm>

namespace kavra::mdns {

std::vector<boost::asio::ip::address> publishedAddresses(const std::vector<InterfacePrefix>& prefixes,
                                                  unsigned interfaceIndex) {
    std::vector<boost::asio::ip::address> v4;
    std::vector<boost::asio::ip::address> v6;
    for (const auto& p : prefixes) {
        if (interfaceIndex != 0 && p.interfaceIndex != interfaceIndex) continue;
        if (p.address.is_loopback() || p.address.is_unspecified()) continue;
        auto& family = p.address.is_v4() ? v4 : v6;
        // With index 0 the same address, a link-local one for example, may turn up on two
        // interfaces; it is listed once.
        if (std::find(family.begin(), family.end(), p.address) == family.end()) family.push_back(p.address);
    }
    return v4.empty() ? v6 : v4;
}

}  // namespace kavra::mdns
