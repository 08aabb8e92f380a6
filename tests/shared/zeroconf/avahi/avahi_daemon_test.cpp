// registerAvahiService with the real avahi-daemon on a private bus, and a real DNS-SD
// browser across a veth pair finding what it published.
#include "shared/zeroconf/avahi/avahi_on_link.hpp"
#include "shared/zeroconf/avahi/avahi_registration.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace kavra {
namespace {

using testing::ChildOutcome;

TEST(AvahiRegistration, NoBusAtTheStandardAddress) {
    testing::isolateHost("CamHost");
    ChildOutcome outcome = testing::runInChild({{"DBUS_SYSTEM_BUS_ADDRESS", ""}}, [] {
        return registerAvahiService("kavra@camhost", "_kavra._tcp", 12345, {"host=CamHost"}) ? 0 : 1;
    });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.errorOutput,
              "Failed to connect to D-BUS session bus: Failed to connect to socket "
              "/var/run/dbus/system_bus_socket: No such file or directory\n");
}

class RealAvahiDaemon : public ::testing::Test {
protected:
    // First, so that the daemon starts with the private /run and the test's host name.
    bool isolated = (testing::isolateHost("CamHost"), true);
    testing::TestBus bus;
    testing::BrowserLink link;
    std::unique_ptr<testing::RealAvahi> avahi = std::make_unique<testing::RealAvahi>(bus);
};

TEST_F(RealAvahiDaemon, PublishedServiceIsFoundAcrossTheLink) {
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    // The registration lasts as long as the registering process keeps its connection.
    testing::ForkedChild server({{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}, [&] {
        char ok = registerAvahiService("kavra@camhost", "_kavra._tcp", 12345, {"host=CamHost"}) ? 'y' : 'n';
        if (::write(result[1], &ok, 1) != 1) return 2;
        ::pause();
        return 0;
    });
    char ok = 0;
    ASSERT_EQ(::read(result[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y') << server.errorOutput();
    EXPECT_EQ(link.browse("_kavra._tcp.local."),
              "name=kavra@camhost._kavra._tcp.local. port=12345 txt=[b'host=CamHost'] "
              "ipv4=['192.0.2.1']");
    EXPECT_EQ(server.errorOutput(), "");
    ::close(result[0]);
    ::close(result[1]);
}

TEST_F(RealAvahiDaemon, RefusedServiceTypeIsTheAddServiceFailure) {
    ChildOutcome outcome = testing::runInChild({{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}, [] {
        return registerAvahiService("kavra@camhost", "no-service-type", 12345, {"host=CamHost"}) ? 0 : 1;
    });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.errorOutput, "Failed to call org.freedesktop.Avahi.EntryGroup.AddService\n");
}

}  // namespace
}  // namespace kavra
