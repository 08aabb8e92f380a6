/*
 * Sorts an announced address into usable or the reason it cannot be used. judge first turns an
 * IPv4-mapped IPv6 address into plain IPv4, so the IPv4 tests also see those, then returns the
 * first reason that fits. It works from the prefixes and port stored in the rule and changes
 * nothing, so its answer is as current as the prefixes last put there.
 */
#include "view/discovery/camera_address.hpp"

namespace kavra::view {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

namespace {

// An IPv4 address written as IPv6 (::ffff:127.0.0.1) reaches the IPv4 host.
address plain(const address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return a;
}

bool sameHostAddress(const address& a, const address& b) {
    if (a.is_v4() != b.is_v4()) return false;
    if (a.is_v4()) return a == b;
    return a.to_v6().to_bytes() == b.to_v6().to_bytes();  // the zone aside
}

// The directed broadcast of one of this host's IPv4 subnets (point-to-point /31 and /32 have none).
bool isSubnetBroadcast(const address_v4& a, const std::vector<mdns::InterfacePrefix>& prefixes) {
    for (const auto& p : prefixes) {
        if (!p.address.is_v4() || p.prefixLength == 0 || p.prefixLength > 30) continue;
        const std::uint32_t hostBits = 0xFFFFFFFFu >> p.prefixLength;
        if (a.to_uint() == (p.address.to_v4().to_uint() | hostBits)) return true;
    }
    return false;
}

}  // namespace

std::string_view addressUseText(AddressUse use) {
    switch (use) {
    case AddressUse::usable: return "usable";
    case AddressUse::loopback: return "loopback";
    case AddressUse::unspecified: return "unspecified";
    case AddressUse::multicast: return "multicast";
    case AddressUse::broadcast: return "broadcast";
    case AddressUse::offLink: return "off the link it was heard on";
    case AddressUse::ownListener: return "this viewer's own port";
    }
    return "unknown";
}

AddressUse CameraAddressRule::judge(const address& given, std::uint16_t port, std::optional<unsigned> heardOn) const {
    const address a = plain(given);
    if (a.is_unspecified()) return AddressUse::unspecified;
    if (a.is_loopback()) return AddressUse::loopback;
    if (a.is_multicast()) return AddressUse::multicast;
    if (a.is_v4()) {
        const std::uint32_t bits = a.to_v4().to_uint();
        if ((bits >> 24) == 0) return AddressUse::unspecified;  // 0.0.0.0/8, "this network"
        if ((bits >> 24) == 127) return AddressUse::loopback;
        // 240.0.0.0/4 is no unicast space, 255.255.255.255 among it.
        if ((bits >> 28) == 0xF || isSubnetBroadcast(a.to_v4(), prefixes)) return AddressUse::broadcast;
    }
    // Address and port must both match: a camera on this host with another port goes on to the
    // link test.
    if (ownPort != 0 && port == ownPort)
        for (const auto& p : prefixes)
            if (sameHostAddress(p.address, a)) return AddressUse::ownListener;
    // With no interface known the link test is left out, and the address passes.
    if (heardOn && !mdns::isOnLink(a, *heardOn, prefixes)) return AddressUse::offLink;
    return AddressUse::usable;
}

}  // namespace kavra::view
