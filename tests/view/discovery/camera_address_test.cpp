// The rule for the addresses a camera on the LAN can have, case by case: what a spoofed
// announcement could point kavra-view at, and what a real camera, on another host or on
// this one, announces.
#include "view/discovery/camera_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kavra::view {
namespace {

using boost::asio::ip::make_address;

struct AddressCase {
    const char* address;
    std::uint16_t port;
    std::optional<unsigned> heardOn;
    AddressUse expected;
};

// This host: 10.77.0.1/24, fd00::1/64 and fe80::1/64 on interface 2; 192.168.5.10/24 on
// interface 3. The viewer listens on port 8080.
const CameraAddressRule rule{{{2, make_address("10.77.0.1"), 24},
                              {2, make_address("fd00::1"), 64},
                              {2, make_address("fe80::1"), 64},
                              {3, make_address("192.168.5.10"), 24}},
                             8080};

const AddressCase cases[] = {
    {"127.0.0.1", 22, 2, AddressUse::loopback},
    {"127.8.9.10", 8554, std::nullopt, AddressUse::loopback},
    {"::1", 22, 2, AddressUse::loopback},
    {"::ffff:127.0.0.1", 22, 2, AddressUse::loopback},
    {"0.0.0.0", 8554, 2, AddressUse::unspecified},
    {"0.1.2.3", 8554, 2, AddressUse::unspecified},
    {"::", 8554, 2, AddressUse::unspecified},
    {"224.0.0.251", 8554, 2, AddressUse::multicast},
    {"ff02::fb", 8554, 2, AddressUse::multicast},
    {"255.255.255.255", 8554, 2, AddressUse::broadcast},
    {"10.77.0.255", 8554, 2, AddressUse::broadcast},
    {"240.1.2.3", 8554, 2, AddressUse::broadcast},
    // The viewer itself, by any of its addresses.
    {"10.77.0.1", 8080, 2, AddressUse::ownListener},
    {"192.168.5.10", 8080, std::nullopt, AddressUse::ownListener},
    {"fe80::1", 8080, 2, AddressUse::ownListener},
    // A camera on this very host, and one on another host that uses the viewer's port.
    {"10.77.0.1", 8554, 2, AddressUse::usable},
    {"fe80::1", 8554, 2, AddressUse::usable},
    {"10.77.0.9", 8080, 2, AddressUse::usable},
    // On the link it was heard on, or not.
    {"10.77.0.9", 8554, 2, AddressUse::usable},
    {"fd00::9", 8554, 2, AddressUse::usable},
    {"fe80::9", 8554, 2, AddressUse::usable},
    {"169.254.3.4", 8554, 2, AddressUse::usable},
    {"192.168.5.20", 8554, 3, AddressUse::usable},
    {"192.168.5.20", 8554, 2, AddressUse::offLink},
    {"10.99.0.5", 8554, 2, AddressUse::offLink},
    {"2001:db8::1", 8554, 2, AddressUse::offLink},
    {"10.77.0.9", 8554, 7, AddressUse::offLink},
    // Through Avahi the interface is not checked; the address classes are.
    {"10.99.0.5", 8554, std::nullopt, AddressUse::usable},
};

TEST(CameraAddress, UsesOnlyWhatACameraOnTheLanCanHave) {
    for (const AddressCase& c : cases) {
        EXPECT_EQ(rule.judge(make_address(c.address), c.port, c.heardOn), c.expected)
            << c.address << " port " << c.port << " heard on " << (c.heardOn ? std::to_string(*c.heardOn) : "?")
            << ": " << addressUseText(rule.judge(make_address(c.address), c.port, c.heardOn));
    }
}

}  // namespace
}  // namespace kavra::view
