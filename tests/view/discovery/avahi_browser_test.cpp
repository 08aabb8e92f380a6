// Browsing through a real avahi-daemon on a private bus: a Kavra server registered
// through it is found, resolved and dropped when it goes; the browser hears the daemon
// leave and come back, and browses again when it does.
#include "view/discovery/avahi_browser.hpp"

#include "support/server_process.hpp"
#include "zeroconf/avahi/avahi_on_link.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace kavra::view {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using Clock = std::chrono::steady_clock;

class AvahiBrowsing : public ::testing::Test {
protected:
    bool isolated = (testing::isolateHost("CamHost"), true);
    testing::HostsFile hosts{"127.0.0.1 localhost\n192.0.2.1 CamHost\n"};
    testing::BrowserLink link;
    testing::TestBus bus;
    boost::asio::io_context loop;
    CameraList list;
    std::vector<bool> presence;  // as the browser told it

    std::unique_ptr<testing::ServerProcess> startServer(int port) {
        auto server = std::make_unique<testing::ServerProcess>(
            std::vector<std::string>{KAVRA_BINARY, "-test", "-port", std::to_string(port)},
            std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}});
        EXPECT_TRUE(server->waitForErr(" Registered via AVAHI\n", 20s)) << server->err();
        return server;
    }

    std::unique_ptr<AvahiBrowser> startBrowser() {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
        std::unique_ptr<AvahiBrowser> browser;
        const auto error =
            AvahiBrowser::start(loop, list, [this](bool present) { presence.push_back(present); }, browser);
        EXPECT_FALSE(error) << *error;
        return browser;
    }

    bool waitFor(const std::function<bool()>& done, Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            loop.restart();
            loop.run_for(20ms);
        }
        return true;
    }

    std::string describe() const {
        std::string text;
        for (const Camera& c : list.cameras()) {
            text += c.id + " " + c.instance + " host=" + c.host + " target=" + c.target + " port=" +
                    std::to_string(c.port);
            for (const auto& a : c.addresses) text += " " + a.to_string();
            text += "\n";
        }
        return text.empty() ? "no cameras\n" : text;
    }
};

TEST_F(AvahiBrowsing, FindsAServerRegisteredThroughTheDaemonAndFollowsIt) {
    auto avahi = std::make_unique<testing::RealAvahi>(bus);
    auto server = startServer(24011);
    auto browser = startBrowser();
    ASSERT_TRUE(waitFor([&] { return list.findInstance("kavra@camhost") != nullptr; }, 5s)) << describe();
    EXPECT_EQ(presence, std::vector<bool>{true});
    EXPECT_EQ(*list.findInstance("kavra@camhost"),
              (Camera{"kavra-camhost", "kavra@camhost", "CamHost", "CamHost.local", {make_address("192.0.2.1")}, 24011}))
        << describe();

    EXPECT_EQ(server->kill(SIGTERM).status, SIGTERM);
    EXPECT_TRUE(waitFor([&] { return list.size() == 0; }, 5s)) << describe();

    // The daemon stops (a package upgrade) and comes back; a server registers again.
    avahi->stop();
    ASSERT_TRUE(waitFor([&] { return presence.size() == 2; }, 5s));
    EXPECT_FALSE(presence.back());
    avahi = std::make_unique<testing::RealAvahi>(bus);
    ASSERT_TRUE(waitFor([&] { return presence.size() == 3; }, 5s));
    EXPECT_TRUE(presence.back());
    server = startServer(24012);
    ASSERT_TRUE(waitFor([&] { return list.findInstance("kavra@camhost") != nullptr; }, 5s)) << describe();
    EXPECT_EQ(list.findInstance("kavra@camhost")->port, 24012);

    // Stopping the browser takes its cameras out of the list.
    browser.reset();
    EXPECT_EQ(list.size(), 0u);
}

// Avahi goes while a camera is listed: the camera leaves the list with it, since nothing
// follows it any more (the built-in querier takes over elsewhere).
TEST_F(AvahiBrowsing, TheDaemonLeavingTakesItsCamerasAlong) {
    auto avahi = std::make_unique<testing::RealAvahi>(bus);
    auto server = startServer(24013);
    auto browser = startBrowser();
    ASSERT_TRUE(waitFor([&] { return list.size() == 1; }, 5s)) << describe();
    avahi->stop();
    EXPECT_TRUE(waitFor([&] { return list.size() == 0 && presence.size() == 2; }, 5s)) << describe();
}

// No daemon on the bus: the browser says so at once and lists nothing.
TEST_F(AvahiBrowsing, WithoutTheDaemonItSaysSo) {
    auto browser = startBrowser();
    ASSERT_TRUE(waitFor([&] { return !presence.empty(); }, 5s));
    EXPECT_EQ(presence, std::vector<bool>{false});
}

}  // namespace
}  // namespace kavra::view
