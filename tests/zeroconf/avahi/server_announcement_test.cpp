// The whole server, started in the test's namespaces in test mode, announces itself:
// through the real avahi-daemon when it is on the bus, else through its own responder;
// either way a browser across the veth pair finds it.
#include "zeroconf/avahi/avahi_on_link.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kavra {
namespace {

struct Path {
    const char* what;
    bool realAvahi;
    std::string registeredLine;

    friend void PrintTo(const Path& p, std::ostream* out) { *out << p.what; }
};

class ServerAnnouncement : public ::testing::TestWithParam<Path> {
protected:
    bool isolated = (test::isolateHost("CamHost"), true);
    test::HostsFile hosts{"127.0.0.1 localhost\n192.0.2.1 CamHost\n"};
    test::BrowserLink link;
    test::TestBus bus;
};

TEST_P(ServerAnnouncement, FoundByABrowserAcrossTheLink) {
    std::unique_ptr<test::RealAvahi> avahi;
    if (GetParam().realAvahi) avahi = std::make_unique<test::RealAvahi>(bus);
    std::string log = bus.directory() + "/kavra.log";
    test::Program server({KAVRA_BINARY, "-test", "-port", "23456"},
                         {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}, false, log);
    bool registered = false;
    for (int wait = 0; wait < 200 && !registered; ++wait) {
        registered = test::readFile(log).find(GetParam().registeredLine) != std::string::npos;
        if (!registered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(registered) << test::readFile(log);
    EXPECT_EQ(link.browse("_kavra._tcp.local."),
              "name=kavra@camhost._kavra._tcp.local. port=23456 txt=[b'host=CamHost'] "
              "ipv4=['192.0.2.1']")
        << test::readFile(log);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ServerAnnouncement,
    ::testing::Values(Path{"avahi", true, " Registered via AVAHI\n"},
                    Path{"built-in", false, " Registered via internal bonjour handler\n"}),
    [](const ::testing::TestParamInfo<Path>& info) {
        return std::string(info.param.realAvahi ? "RealAvahi" : "BuiltIn");
    });

}  // namespace
}  // namespace kavra
