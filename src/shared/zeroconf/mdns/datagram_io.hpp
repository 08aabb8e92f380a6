// UDP receive and send with the interface attached (IP_PKTINFO / IPV6_PKTINFO), which the
// plain socket calls do not expose: replies must know where a query came in and leave
// by that same interface.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <span>
#include <system_error>

namespace kavra::mdns {

struct Datagram {
    std::size_t size = 0;
    boost::asio::ip::udp::endpoint source;
    unsigned interfaceIndex = 0;  // 0 when the kernel did not say
};

// Takes one waiting datagram without blocking; would_block when there is none.
boost::system::error_code receiveDatagram(boost::asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                                Datagram& out);

// Sends without blocking. A non-zero interfaceIndex picks the outgoing interface (what a
// multicast send needs); 0 leaves it to routing.
boost::system::error_code sendDatagram(boost::asio::ip::udp::socket& socket, std::span<const std::uint8_t> bytes,
                             const boost::asio::ip::udp::endpoint& destination, unsigned interfaceIndex);

}  // namespace kavra::mdns
