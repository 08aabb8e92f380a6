// The addresses the responder publishes on an interface, out of all the host's.
#include "shared/zeroconf/mdns/address_choice.hpp"

#include <gtest/gtest.h>

namespace kavra::mdns {
namespace {

// One call of publishedAddresses() and the addresses it must return, in that order. Index 0 stands
// for an interface that is not known.
struct ChoiceCase {
    const char* what;
    unsigned interfaceIndex;
    std::vector<const char*> published;
};

TEST(AddressChoice, TheInterfacesOwnAddressesIpv4First) {
    // lo (1), eth0 (2) with both families, wlan0 (3) with IPv6 only, usb0 (4) with two
    // IPv4 addresses, a bridge (5) with none yet.
    const std::vector<InterfacePrefix> prefixes = {
        {1, boost::asio::ip::make_address("127.0.0.1"), 8},
        {1, boost::asio::ip::make_address("::1"), 128},
        {2, boost::asio::ip::make_address("fe80::1"), 64},
        {2, boost::asio::ip::make_address("192.168.1.10"), 24},
        {3, boost::asio::ip::make_address("fe80::3"), 64},
        {3, boost::asio::ip::make_address("2001:db8::3"), 64},
        {4, boost::asio::ip::make_address("10.0.0.5"), 8},
        {4, boost::asio::ip::make_address("10.1.0.5"), 16},
    };
    const ChoiceCase cases[] = {
        {"loopback has nothing to give", 1, {}},
        {"IPv4 wins over IPv6 on the same interface", 2, {"192.168.1.10"}},
        {"only IPv6: all of them, link-local included", 3, {"fe80::3", "2001:db8::3"}},
        {"several IPv4 addresses, in the kernel's order", 4, {"10.0.0.5", "10.1.0.5"}},
        {"an interface with no address yet", 5, {}},
        {"unknown interface: every interface's IPv4", 0, {"192.168.1.10", "10.0.0.5", "10.1.0.5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<boost::asio::ip::address> want;
        for (const char* a : c.published) want.push_back(boost::asio::ip::make_address(a));
        // Compares whole vectors, so a wrong order fails just as a missing or extra address does.
        EXPECT_EQ(publishedAddresses(prefixes, c.interfaceIndex), want);
    }
}

TEST(AddressChoice, AHostWithOnlyLoopbackHasNothingToPublish) {
    const std::vector<InterfacePrefix> prefixes = {{1, boost::asio::ip::make_address("127.0.0.1"), 8},
                                                   {1, boost::asio::ip::make_address("::1"), 128}};
    // Index 0 takes in every interface, so the result is empty because both addresses are
    // loopback, not because no index matched.
    EXPECT_TRUE(publishedAddresses(prefixes, 0).empty());
}

}  // namespace
}  // namespace kavra::mdns
