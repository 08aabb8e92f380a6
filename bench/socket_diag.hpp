// The server side of the benchmark's connections as the kernel sees it, through socket
// diagnostics (netlink): the listener's accept queue, and which connections the server
// still holds open. A client cannot tell on its own when a server has closed a connection
// whose unsent data it is still reading slowly; the server's socket state tells at once.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace bench {

struct ServerSocket {
    int state = 0;                 // TCP_LISTEN, TCP_ESTABLISHED, ...
    std::uint16_t peerPort = 0;    // the client's port; 0 for the listener
    std::uint32_t receiveQueue = 0;  // for a listener: connections waiting to be accepted
};

// Every TCP socket, IPv4 or IPv6, with local port `port` and a state in `stateMask`
// (bits 1 << TCP_*). Returns false if the kernel could not be asked.
inline bool serverSockets(int port, std::uint32_t stateMask, std::vector<ServerSocket>& out) {
    out.clear();
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    bool ok = true;
    for (std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message.request.sdiag_family = family;
        message.request.sdiag_protocol = IPPROTO_TCP;
        message.request.idiag_states = stateMask;
        if (::send(fd, &message, sizeof message, 0) < 0) {
            ok = false;
            break;
        }
        alignas(nlmsghdr) static char buffer[65536];
        for (bool done = false; !done;) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ok = false;
                break;
            }
            auto* h = reinterpret_cast<nlmsghdr*>(buffer);
            for (; NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    ok = ok && h->nlmsg_type == NLMSG_DONE;
                    done = true;
                    break;
                }
                const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                if (ntohs(diag->id.idiag_sport) != port) continue;
                out.push_back({diag->idiag_state, ntohs(diag->id.idiag_dport), diag->idiag_rqueue});
            }
        }
    }
    ::close(fd);
    return ok;
}

// Connections waiting in the accept queue of the listener on `port`; -1 if unknown.
inline int acceptQueueLength(int port) {
    std::vector<ServerSocket> sockets;
    if (!serverSockets(port, 1u << TCP_LISTEN, sockets)) return -1;
    for (const ServerSocket& s : sockets) {
        if (s.state == TCP_LISTEN) return static_cast<int>(s.receiveQueue);
    }
    return -1;
}

}  // namespace bench
