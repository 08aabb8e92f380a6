/*
 * Lists the interfaces' addresses with their subnet lengths and tests whether a source address
 * falls inside one of those subnets. readInterfacePrefixes makes the list, one entry per address,
 * and isOnLink walks it, comparing leading bits through samePrefix. The list is a snapshot, so its
 * holder has to read it again to notice changes.
 */
#include "shared/zeroconf/mdns/link_prefixes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <string>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace kavra::mdns {

namespace {

// Compares the first prefixLength bits. A length of 0 matches any address, and one longer than the
// address matches none.
template <std::size_t N>
bool samePrefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                unsigned prefixLength) {
    if (prefixLength > N * 8) return false;
    for (std::size_t i = 0; i < N; ++i) {
        // The comparison guards the subtraction, which is unsigned and would wrap once i * 8
        // passes prefixLength.
        const unsigned bits = prefixLength > i * 8 ? std::min(8u, prefixLength - unsigned(i * 8)) : 0;
        // The shift moves ones into the low byte and the cast drops the rest. A /20 gives bits 8,
        // 8, 4 and 0, hence masks FF, FF, F0 and 00.
        const auto mask = static_cast<unsigned char>(0xFF00u >> bits);
        if ((a[i] & mask) != (b[i] & mask)) return false;
    }
    return true;
}

bool isLinkLocal(const boost::asio::ip::address& a) {
    if (a.is_v4()) return (a.to_v4().to_uint() & 0xFFFF0000u) == 0xA9FE0000u;
    return a.to_v6().is_link_local();
}

struct IfaddrsDeleter {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

unsigned prefixLengthOf(const unsigned char* mask, std::size_t size) {
    unsigned length = 0;
    for (std::size_t i = 0; i < size; ++i) length += unsigned(std::popcount(unsigned(mask[i])));
    return length;
}

}  // namespace

bool isOnLink(const boost::asio::ip::address& source, unsigned arrivalInterface,
              const std::vector<InterfacePrefix>& prefixes) {
    // Needs no entry in the list, so it also holds for an interface whose addresses have not been
    // read yet.
    if (isLinkLocal(source)) return true;
    for (const auto& p : prefixes) {
        // The family test must come before the comparison, because to_v4 throws on an IPv6 address
        // and to_v6 is not meant to meet an IPv4 one.
        if (p.interfaceIndex != arrivalInterface || p.address.is_v4() != source.is_v4()) continue;
        if (source.is_v4() ? samePrefix(source.to_v4().to_bytes(), p.address.to_v4().to_bytes(),
                                        p.prefixLength)
                           : samePrefix(source.to_v6().to_bytes(), p.address.to_v6().to_bytes(),
                                        p.prefixLength))
            return true;
    }
    return false;
}

std::optional<std::vector<InterfacePrefix>> readInterfacePrefixes() {
    std::vector<InterfacePrefix> prefixes;
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return std::nullopt;
    // Takes ownership once the call has succeeded, so the early return inside the loop frees the
    // list too.
    std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
    for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
        // Either pointer may be null, for example on an interface without an address.
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr) continue;
        // IPv4 alias labels ("eth0:1") name the interface before the colon.
        std::string name = entry->ifa_name;
        name = name.substr(0, name.find(':'));
        const unsigned index = ::if_nametoindex(name.c_str());
        // Its own socket may fail for want of a descriptor: a partial list would drop
        // interfaces, so it counts as no reading at all.
        if (index == 0) return std::nullopt;
        if (entry->ifa_addr->sa_family == AF_INET) {
            sockaddr_in address;
            sockaddr_in mask;
            std::memcpy(&address, entry->ifa_addr, sizeof address);
            std::memcpy(&mask, entry->ifa_netmask, sizeof mask);
            boost::asio::ip::address_v4::bytes_type bytes;
            // Both sides are in network byte order, so the bytes go over unswapped.
            std::memcpy(bytes.data(), &address.sin_addr, bytes.size());
            prefixes.push_back({index, boost::asio::ip::address_v4(bytes),
                                prefixLengthOf(reinterpret_cast<const unsigned char*>(&mask.sin_addr), 4)});
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 address;
            sockaddr_in6 mask;
            std::memcpy(&address, entry->ifa_addr, sizeof address);
            std::memcpy(&mask, entry->ifa_netmask, sizeof mask);
            boost::asio::ip::address_v6::bytes_type bytes;
            // The scope id is not copied, so a link-local address is told apart from its twin on
            // another link only by the interface index.
            std::memcpy(bytes.data(), &address.sin6_addr, bytes.size());
            prefixes.push_back({index, boost::asio::ip::address_v6(bytes),
                                prefixLengthOf(reinterpret_cast<const unsigned char*>(&mask.sin6_addr), 16)});
        }
    }
    return prefixes;
}

}  // namespace kavra::mdns
