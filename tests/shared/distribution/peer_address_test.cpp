/*
 * Checks the text that formatPeerAddress gives for a socket address. Two helpers build IPv4 and
 * IPv6 addresses in the generic storage type, and one table pairs each with its expected text.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include "shared/distribution/peer_address.hpp"

namespace kavra {
namespace {

sockaddr_storage v4(const char* text, int port) {
    sockaddr_storage storage{};
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, text, &a.sin_addr);
    return storage;
}

// The scope is an interface index and 0 means none. The table passes the index of lo, which is
// printed by name, and 999999, which is expected to stay a number.
sockaddr_storage v6(const char* text, int port, unsigned scope = 0) {
    sockaddr_storage storage{};
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_scope_id = scope;
    ::inet_pton(AF_INET6, text, &a.sin6_addr);
    return storage;
}

TEST(PeerAddress, FormsOfLogLines) {
    struct {
        sockaddr_storage address;
        std::string expected;
    } cases[] = {
        {v4("203.0.113.7", 51000), "203.0.113.7:51000"},
        {v6("::ffff:192.0.2.33", 40000), "192.0.2.33:40000"},
        {v6("2001:db8::1", 443), "[2001:db8::1]:443"},
        {v6("::1", 1), "[::1]:1"},
        {v6("fe80::1", 5353, if_nametoindex("lo")), "[fe80::1%lo]:5353"},
        {v6("fe80::2", 80, 999999), "[fe80::2%999999]:80"},
    };
    // An IPv4-mapped address must come out as plain IPv4 without brackets.
    for (const auto& c : cases) EXPECT_EQ(formatPeerAddress(c.address), c.expected);
}

}  // namespace
}  // namespace kavra
