// Discovery switching between Avahi and the built-in querier as the daemon goes and comes
// back, with a Kavra server on the same machine that switches its announcement the same
// way: the camera stays listed throughout, and goes when the server stops.
#include "view/discovery/discovery.hpp"

#include "avahi_machine.hpp"
#include "list_watch.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kavra::view {
namespace {

using namespace std::chrono_literals;

class Switching : public ::testing::Test, protected AvahiMachine {
protected:
    std::vector<std::string> removals;

    void SetUp() override {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
        list.observe([this](const CameraChange& c) {
            if (c.kind == CameraChange::Kind::removed) removals.push_back(c.camera.instance);
        });
    }

    std::unique_ptr<testing::ServerProcess> startServer() {
        return std::make_unique<testing::ServerProcess>(
            std::vector<std::string>{KAVRA_BINARY, "-test", "-port", "24021"},
            std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}});
    }

    bool settledOn(const Discovery& d, Discovery::Source source) {
        return runUntil(loop, [&] { return d.source() == source && !d.settling(); }, 10s);
    }
};

TEST_F(Switching, TheCameraStaysListedWhileAvahiGoesAndComesBack) {
    auto avahi = std::make_unique<testing::RealAvahi>(bus);
    auto server = startServer();
    ASSERT_TRUE(server->waitForErr(" Registered via AVAHI\n", 20s)) << server->err();
    Discovery discovery(loop, list, 2s);
    ASSERT_TRUE(runUntil(loop, [&] { return list.findInstance("kavra@camhost") != nullptr; }, 5s)) << describe(list);
    EXPECT_EQ(discovery.source(), Discovery::Source::avahi);

    // The server announces through its own responder once the daemon is gone, and the
    // built-in querier finds it there before the switch settles.
    avahi->stop();
    ASSERT_TRUE(settledOn(discovery, Discovery::Source::builtIn));
    ASSERT_TRUE(server->waitForErr(" Registered via internal bonjour handler\n", 1s)) << server->err();
    ASSERT_NE(list.findInstance("kavra@camhost"), nullptr) << describe(list);
    EXPECT_EQ(list.findInstance("kavra@camhost")->id, "kavra-camhost");

    avahi = std::make_unique<testing::RealAvahi>(bus);
    ASSERT_TRUE(server->waitForErr(" Registered via AVAHI\n", 20s, 2)) << server->err();
    ASSERT_TRUE(settledOn(discovery, Discovery::Source::avahi));
    ASSERT_NE(list.findInstance("kavra@camhost"), nullptr) << describe(list);
    EXPECT_TRUE(removals.empty()) << removals.front();

    EXPECT_EQ(server->kill(SIGTERM).status, SIGTERM);
    EXPECT_TRUE(runUntil(loop, [&] { return list.size() == 0; }, 5s)) << describe(list);
}

// No bus at all: the built-in querier from the start.
TEST_F(Switching, WithoutABusTheBuiltInQuerierBrowses) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/kavra-view-no-bus", 1);
    Discovery discovery(loop, list);
    EXPECT_EQ(discovery.source(), Discovery::Source::builtIn);
    auto server = std::make_unique<testing::ServerProcess>(
        std::vector<std::string>{KAVRA_BINARY, "-test", "-port", "24022"},
        std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/kavra-view-no-bus"}});
    EXPECT_TRUE(runUntil(loop, [&] { return list.findInstance("kavra@camhost") != nullptr; }, 20s))
        << describe(list) << server->err();
}

}  // namespace
}  // namespace kavra::view
