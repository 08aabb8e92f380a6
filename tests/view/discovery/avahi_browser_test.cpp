// Browsing through a real avahi-daemon on a private bus: a Kavra server registered
// through it is found, resolved and dropped when it goes; the browser hears the daemon
// leave and come back, and browses again when it does.
#include "view/discovery/avahi_browser.hpp"
#include "view/discovery/presence_check.hpp"

#include "avahi_machine.hpp"
#include "list_watch.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <net/if.h>

namespace kavra::view {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using Clock = std::chrono::steady_clock;

class AvahiBrowsing : public ::testing::Test, protected AvahiMachine {
protected:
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

    bool waitFor(const std::function<bool()>& done, Clock::duration timeout) { return runUntil(loop, done, timeout); }
    std::string describe() const { return view::describe(list); }
};

TEST_F(AvahiBrowsing, FindsAServerRegisteredThroughTheDaemonAndFollowsIt) {
    auto avahi = std::make_unique<testing::RealAvahi>(bus);
    auto server = startServer(24011);
    auto browser = startBrowser();
    // The daemon reports the instance once for each protocol on the link, and each one
    // resolves on its own: the camera may be listed with its IPv6 address first.
    const auto ipv4 = make_address("192.0.2.1");
    ASSERT_TRUE(waitFor(
        [&] {
            const Camera* camera = list.findInstance("kavra@camhost");
            return camera && std::find(camera->addresses.begin(), camera->addresses.end(), ipv4) != camera->addresses.end();
        },
        5s))
        << describe();
    EXPECT_EQ(presence, std::vector<bool>{true});
    // The IPv6 one may resolve to the host's link-local address, scoped to the link.
    Camera found = *list.findInstance("kavra@camhost");
    std::erase_if(found.addresses, [](const boost::asio::ip::address& a) {
        return a.is_v6() && a.to_v6().is_link_local() && a.to_v6().scope_id() == ::if_nametoindex("kavra-av0");
    });
    EXPECT_EQ(found,
              (Camera{"kavra-camhost", "kavra@camhost", "CamHost", "CamHost.local", {ipv4}, 24011}))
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

// A camera host on the link, its kavra announcing itself through that host's own Avahi or
// with its own responder. Connecting to a camera fails over and over: the daemon here
// would keep a camera killed with -9 for minutes, so the LAN is asked. A live camera
// answers, through either, and stays; a dead one leaves within 15 s; one that comes back
// with the very records it had comes back to the list, though the daemon may say nothing.
TEST_F(AvahiBrowsing, ACameraAskedAboutStaysWhileItAnswersAndLeavesWhenItDoesNot) {
    auto avahi = std::make_unique<testing::RealAvahi>(bus);
    testing::ViewerHost cameraHost(link);  // host name "viewer"
    struct Announcing {
        const char* what;
        const char* bus;  // the camera host's bus, or none: then its own responder
        const char* registered;
    };
    const Announcing throughAvahi{"through its Avahi", "unix:path=/run/viewer-bus", " Registered via AVAHI\n"};
    const Announcing ownResponder{"with its own responder", "unix:path=/nonexistent", " Registered via internal bonjour handler\n"};
    auto startCamera = [&](const Announcing& announcing) {
        auto command = cameraHost.command(std::string("DBUS_SYSTEM_BUS_ADDRESS=") + announcing.bus +
                                          " exec " KAVRA_BINARY " -test -port 24014");
        command.front() = "/usr/bin/" + command.front();  // run without a search of PATH
        auto camera = std::make_unique<testing::ServerProcess>(command);
        EXPECT_TRUE(camera->waitForErr(announcing.registered, 20s)) << announcing.what << "\n" << camera->err();
        return camera;
    };
    const std::string instance = "kavra@viewer";
    auto listed = [&] { return list.findInstance(instance) != nullptr; };
    auto browser = startBrowser();

    for (const Announcing* announcing : {&throughAvahi, &ownResponder}) {
        SCOPED_TRACE(announcing->what);
        auto camera = startCamera(*announcing);
        ASSERT_TRUE(waitFor(listed, 15s)) << describe();
        // Alive but refusing (its port is not the one it announced, say): it answers.
        browser->reconfirm(instance);
        waitFor([] { return false; }, PresenceCheck::askEvery * (PresenceCheck::askings + 2));
        EXPECT_TRUE(listed()) << describe() << camera->err();
        if (announcing == &throughAvahi) {
            EXPECT_EQ(camera->kill(SIGTERM).status, SIGTERM);
            ASSERT_TRUE(waitFor([&] { return !listed(); }, 10s)) << describe();
            continue;
        }

        camera->kill(SIGKILL);
        const auto killed = Clock::now();
        browser->reconfirm(instance);
        EXPECT_TRUE(waitFor([&] { return !listed(); }, 15s)) << describe();
        std::printf("kill -9 to removal: %lld ms\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()));

        // Started again: the same records, which the daemon here may take as nothing new.
        camera = startCamera(*announcing);
        EXPECT_TRUE(waitFor(listed, 30s)) << describe() << camera->err();
        EXPECT_EQ(list.findInstance(instance) ? list.findInstance(instance)->port : 0, 24014);
        EXPECT_EQ(camera->kill(SIGTERM).status, SIGTERM);
    }
}

// No daemon on the bus: the browser says so at once and lists nothing.
TEST_F(AvahiBrowsing, WithoutTheDaemonItSaysSo) {
    auto browser = startBrowser();
    ASSERT_TRUE(waitFor([&] { return !presence.empty(); }, 5s));
    EXPECT_EQ(presence, std::vector<bool>{false});
}

}  // namespace
}  // namespace kavra::view
