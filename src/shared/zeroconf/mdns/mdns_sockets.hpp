// The mDNS sockets, the responder's and the querier's: one per address family, bound to
// port 5353 beside any other responder on the host, and the multicast groups they have
// joined. Interfaces come and go while a program runs, so the groups are joined again
// on each one that appears.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <optional>
#include <vector>

namespace kavra::mdns {

struct FamilySocket {
    bool v6 = false;
    std::optional<boost::asio::ip::udp::socket> socket;
    std::vector<unsigned> joinedInterfaces;
};

// "IPv4" or "IPv6", for log lines.
const char* familyName(bool v6);

// Opens and binds the family's socket with what both directions need: the arrival
// interface on every datagram received, a hop limit of 255 on every datagram sent.
boost::system::error_code openSocket(boost::asio::io_context& loop, FamilySocket& family);

// Joins each open socket's group on every interface it has not joined yet.
void joinNewInterfaces(std::array<FamilySocket, 2>& families);

// Joined interfaces that can carry multicast now: up, and not loopback (which has no
// multicast route and would only fail).
bool canMulticast(boost::asio::ip::udp::socket& socket, unsigned index);

}  // namespace kavra::mdns
