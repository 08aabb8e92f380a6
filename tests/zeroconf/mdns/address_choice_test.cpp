// The one address the responder publishes, out of what the host name resolves to.
#include "zeroconf/mdns/address_choice.hpp"

#include <gtest/gtest.h>

namespace kavra::mdns {
namespace {

// An empty chosen means that no address may be published; it is compared directly with the
// optional that chooseAddress returns.
struct ChoiceCase {
    const char* what;
    std::vector<const char*> addrs;
    std::optional<std::string> chosen;
};

TEST(AddressChoice, LastUsableAddressIpv4First) {
    const ChoiceCase cases[] = {
        {"only 127.0.1.1", {"127.0.1.1"}, std::nullopt},
        {"only loopback of both families", {"127.0.0.1", "::1"}, std::nullopt},
        {"nothing at all", {}, std::nullopt},
        {"the last IPv4 address wins", {"192.168.1.10", "10.0.0.5"}, "10.0.0.5"},
        {"IPv6 first, then IPv4", {"2001:db8::1", "10.0.0.5"}, "10.0.0.5"},
        {"IPv4 first, then IPv6", {"10.0.0.5", "2001:db8::1"}, "10.0.0.5"},
        {"only IPv6: the last one", {"2001:db8::1", "2001:db8::2"}, "2001:db8::2"},
        {"loopback after a usable one does not overwrite it", {"10.0.0.5", "127.0.1.1"}, "10.0.0.5"},
        {"an IPv4-mapped address counts as IPv4", {"2001:db8::1", "::ffff:10.1.2.3"}, "10.1.2.3"},
        {"an IPv4-mapped loopback is loopback", {"::ffff:127.0.0.1"}, std::nullopt},
        {"::1 skipped, a global IPv6 kept", {"2001:db8::9", "::1"}, "2001:db8::9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<asio::ip::address> addrs;
        for (const char* a : c.addrs) addrs.push_back(asio::ip::make_address(a));
        EXPECT_EQ(chooseAddress(addrs), c.chosen);
    }
}

}  // namespace
}  // namespace kavra::mdns
