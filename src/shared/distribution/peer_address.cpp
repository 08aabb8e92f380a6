/*
 * Turns a socket address into the text that log lines show, choosing the form by address family
 * and unwrapping IPv4 that arrived inside IPv6.
 */
#include "shared/distribution/peer_address.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>

namespace kavra {

std::string formatPeerAddress(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        const std::string port = std::to_string(ntohs(v6.sin6_port));
        // An IPv4-mapped address is ::ffff:a.b.c.d, so the IPv4 part is the last four of its
        // sixteen bytes, starting at index 12.
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
            return std::string(text) + ":" + port;
        }
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        std::string host = text;
        if (v6.sin6_scope_id != 0) {
            char name[IF_NAMESIZE] = {};
            host += '%';
            // When no interface has this index, the zone is shown as the number itself, as in %3.
            host += ::if_indextoname(v6.sin6_scope_id, name) ? std::string(name)
                                                             : std::to_string(v6.sin6_scope_id);
        }
        return "[" + host + "]:" + port;
    }
    return "?";
}

}  // namespace kavra
