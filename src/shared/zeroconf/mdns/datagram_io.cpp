/*
 * Wraps recvmsg and sendmsg so that the interface index travels with each datagram as an ancillary
 * message. On receive the kernel attaches it, because openSocket asked for that with socket
 * options; on send it is built by hand here. Failures come back as error codes made from errno.
 */
#include "shared/zeroconf/mdns/datagram_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

namespace kavra::mdns {

namespace {

// Must be called straight after the failed call, before anything else can change errno.
boost::system::error_code lastError() { return {errno, boost::system::generic_category()}; }

// Room for either packet-info message with its header.
constexpr std::size_t controlBytes = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));

}  // namespace

boost::system::error_code receiveDatagram(boost::asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer,
                                Datagram& out) {
    sockaddr_storage from{};
    iovec part{buffer.data(), buffer.size()};
    // Aligned because the CMSG macros read and write the headers in place.
    alignas(cmsghdr) unsigned char control[controlBytes];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return boost::asio::error::would_block;
        return lastError();
    }
    // Zero is a valid size, since a UDP datagram may be empty.
    out.size = static_cast<std::size_t>(received);
    // Reset first: the caller's object may hold the index of an earlier datagram, and the loop
    // sets it only when it finds a packet-info message.
    out.interfaceIndex = 0;
    // The kernel gives a sockaddr_in or sockaddr_in6, both of which the endpoint holds.
    std::memcpy(out.source.data(), &from, std::min<std::size_t>(message.msg_namelen, out.source.capacity()));
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            // Copied rather than cast, because CMSG_DATA need not be aligned for the struct.
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            out.interfaceIndex = static_cast<unsigned>(info.ipi_ifindex);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            out.interfaceIndex = info.ipi6_ifindex;
        }
    }
    return {};
}

boost::system::error_code sendDatagram(boost::asio::ip::udp::socket& socket, std::span<const std::uint8_t> bytes,
                             const boost::asio::ip::udp::endpoint& destination, unsigned interfaceIndex) {
    // msghdr has non-const pointers as it serves both directions; sendmsg does not write through
    // them.
    iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) unsigned char control[controlBytes]{};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(destination.data());
    message.msg_namelen = static_cast<socklen_t>(destination.size());
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // With index 0 the control pointer stays null and its length 0, so no ancillary data is
    // passed.
    if (interfaceIndex != 0) {
        message.msg_control = control;
        cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
        if (destination.address().is_v4()) {
            // The address fields stay zero, which leaves the choice of source address to the
            // kernel.
            in_pktinfo info{};
            info.ipi_ifindex = static_cast<int>(interfaceIndex);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            // Counts the trailing padding, which cmsg_len does not: for the 12-byte in_pktinfo on
            // 64-bit Linux, 32 against 28.
            message.msg_controllen = CMSG_SPACE(sizeof info);
        } else {
            in6_pktinfo info{};
            info.ipi6_ifindex = interfaceIndex;
            c->cmsg_level = IPPROTO_IPV6;
            c->cmsg_type = IPV6_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            message.msg_controllen = CMSG_SPACE(sizeof info);
        }
    }
    // MSG_DONTWAIT makes a full send buffer an error instead of a wait.
    if (::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return lastError();
    return {};
}

}  // namespace kavra::mdns
