// Telling an on-link querier from one on another subnet.
#include "shared/zeroconf/mdns/link_prefixes.hpp"

#include <gtest/gtest.h>

namespace kavra::mdns {
namespace {

struct OnLinkCase {
    const char* what;
    const char* source;
    unsigned arrival;
    bool onLink;
};

// Each row varies the source address or the arrival interface against one table of prefixes, given
// as interface index, own address and prefix length.
TEST(OnLink, SourceMustBeInTheArrivalInterfacesSubnets) {
    const std::vector<InterfacePrefix> prefixes = {
        {2, boost::asio::ip::make_address("10.77.0.1"), 24},
        {2, boost::asio::ip::make_address("2001:db8:0:1::1"), 64},
        {3, boost::asio::ip::make_address("192.168.5.1"), 25},
        {4, boost::asio::ip::make_address("172.16.0.9"), 32},
    };
    // The link-local rows arrive on interface 9, which has no entry in the table, so they must
    // pass on the address alone.
    const OnLinkCase cases[] = {
        {"same /24", "10.77.0.2", 2, true},
        {"another subnet", "10.88.0.2", 2, false},
        {"right subnet, wrong interface", "10.77.0.2", 3, false},
        {"inside a /25", "192.168.5.127", 3, true},
        {"just past a /25", "192.168.5.128", 3, false},
        {"a /32 holds only itself", "172.16.0.10", 4, false},
        {"IPv4 link-local from anywhere", "169.254.3.4", 9, true},
        {"IPv6 in the /64", "2001:db8:0:1::5", 2, true},
        {"IPv6 in another /64", "2001:db8:0:2::5", 2, false},
        {"IPv6 link-local", "fe80::1234", 9, true},
        {"unknown interface", "10.77.0.2", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(isOnLink(boost::asio::ip::make_address(c.source), c.arrival, prefixes), c.onLink);
    }
}

}  // namespace
}  // namespace kavra::mdns
