/*
 * Opens one socket per address family on the mDNS port and joins the multicast group on the host's
 * interfaces. openSocket hands the socket over only when every step has worked; joinNewInterfaces
 * then adds memberships and notes them in joinedInterfaces, the list the sending code walks.
 * canMulticast is asked at sending time, because being joined does not mean an interface is still
 * up.
 */
#include "shared/zeroconf/mdns/mdns_sockets.hpp"

#include "shared/zeroconf/mdns/mdns_group.hpp"

#include <boost/asio/ip/v6_only.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace kavra::mdns {

using boost::asio::ip::udp;

namespace {

constexpr int hopLimit = 255;  // RFC 6762 section 11: receivers may check for it

struct NameIndexDeleter {
    void operator()(struct if_nameindex* list) const { ::if_freenameindex(list); }
};

// Empty when the kernel's list cannot be had; joinNewInterfaces then joins nothing, and a later
// call can still do so.
std::vector<unsigned> allInterfaces() {
    std::vector<unsigned> indexes;
    std::unique_ptr<struct if_nameindex, NameIndexDeleter> list(::if_nameindex());
    if (!list) return indexes;
    // The array has no count: an entry with index 0 marks its end.
    for (const struct if_nameindex* i = list.get(); i->if_index != 0; ++i) indexes.push_back(i->if_index);
    return indexes;
}

boost::system::error_code setIntOption(udp::socket& socket, int level, int option, int value) {
    if (::setsockopt(socket.native_handle(), level, option, &value, sizeof value) != 0)
        return {errno, boost::system::generic_category()};
    return {};
}

// Membership belongs to one socket and one interface, hence a call for each pair. False means the
// kernel refused.
bool joinGroup(udp::socket& socket, bool v6, unsigned interfaceIndex) {
    if (v6) {
        ipv6_mreq request{};
        // Only the 16 address bytes are used, which drop the scope id; the interface goes in its
        // own field below.
        const auto group = multicastGroup(true, interfaceIndex).address().to_v6().to_bytes();
        std::memcpy(&request.ipv6mr_multiaddr, group.data(), group.size());
        request.ipv6mr_interface = interfaceIndex;
        return ::setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &request,
                            sizeof request) == 0;
    }
    ip_mreqn request{};
    const auto group = multicastGroup(false, interfaceIndex).address().to_v4().to_bytes();
    std::memcpy(&request.imr_multiaddr, group.data(), group.size());
    request.imr_ifindex = static_cast<int>(interfaceIndex);
    return ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request,
                        sizeof request) == 0;
}

}  // namespace

const char* familyName(bool v6) { return v6 ? "IPv6" : "IPv4"; }

boost::system::error_code openSocket(boost::asio::io_context& loop, FamilySocket& family) {
    udp::socket socket(loop);
    boost::system::error_code ec;
    const udp protocol = family.v6 ? udp::v6() : udp::v4();
    if (socket.open(protocol, ec); ec) return ec;
    // Another responder on this host (Avahi, a browser) may hold port 5353 as well.
    if (socket.set_option(boost::asio::socket_base::reuse_address(true), ec); ec) return ec;
    // Like the option above, this has to precede bind, since that is when the kernel decides
    // whether the port can be shared.
    if ((ec = setIntOption(socket, SOL_SOCKET, SO_REUSEPORT, 1))) return ec;
    if (family.v6) {
        // Otherwise the IPv6 socket, bound to the wildcard address, would lay claim to the IPv4
        // port as well and get in the way of the other family's socket.
        if (socket.set_option(boost::asio::ip::v6_only(true), ec); ec) return ec;
        // Has the kernel attach the arrival interface, which receiveDatagram reads; IP_PKTINFO
        // below does so for IPv4.
        if ((ec = setIntOption(socket, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1))) return ec;
        if ((ec = setIntOption(socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hopLimit))) return ec;
        if ((ec = setIntOption(socket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, hopLimit))) return ec;
    } else {
        if ((ec = setIntOption(socket, IPPROTO_IP, IP_PKTINFO, 1))) return ec;
        if ((ec = setIntOption(socket, IPPROTO_IP, IP_MULTICAST_TTL, hopLimit))) return ec;
        if ((ec = setIntOption(socket, IPPROTO_IP, IP_TTL, hopLimit))) return ec;
    }
    if (socket.bind(udp::endpoint(protocol, mdnsPort), ec); ec) return ec;
    // Reached only after a successful bind. On an earlier return the local socket closes itself
    // and family.socket stays as it was.
    family.socket = std::move(socket);
    return {};
}

void joinNewInterfaces(std::array<FamilySocket, 2>& families) {
    const auto interfaces = allInterfaces();
    for (auto& family : families) {
        if (!family.socket) continue;
        for (unsigned index : interfaces) {
            auto& joined = family.joinedInterfaces;
            // This makes the function fit to call again whenever an interface appears.
            if (std::find(joined.begin(), joined.end(), index) != joined.end()) continue;
            // A refused interface is not noted, so the next call tries it again.
            if (joinGroup(*family.socket, family.v6, index)) joined.push_back(index);
        }
    }
}

bool canMulticast(udp::socket& socket, unsigned index) {
    ifreq request{};
    // Indexes are not taken out of joinedInterfaces when an interface goes away; the lookup fails
    // for them and they are passed over.
    if (::if_indextoname(index, request.ifr_name) == nullptr) return false;
    if (::ioctl(socket.native_handle(), SIOCGIFFLAGS, &request) != 0) return false;
    const auto flags = request.ifr_flags;
    // Loopback is turned down even when it is up and flagged for multicast.
    return (flags & IFF_UP) && (flags & IFF_MULTICAST) && !(flags & IFF_LOOPBACK);
}

}  // namespace kavra::mdns
