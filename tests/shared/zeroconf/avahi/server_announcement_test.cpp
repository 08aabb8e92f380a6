// The whole server, started in the test's namespaces in test mode, announces itself:
// through the real avahi-daemon when it is on the bus, else through its own responder;
// either way a browser across the veth pair finds it.
#include "shared/zeroconf/avahi/avahi_on_link.hpp"
#include "support/log_lines.hpp"

#include <gtest/gtest.h>

#include <csignal>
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
    bool isolated = (testing::isolateHost("CamHost"), true);
    testing::HostsFile hosts{"127.0.0.1 localhost\n192.0.2.1 CamHost\n"};
    testing::BrowserLink link;
    testing::TestBus bus;
};

TEST_P(ServerAnnouncement, FoundByABrowserAcrossTheLink) {
    std::unique_ptr<testing::RealAvahi> avahi;
    if (GetParam().realAvahi) avahi = std::make_unique<testing::RealAvahi>(bus);
    std::string log = bus.directory() + "/kavra.log";
    testing::Program server({KAVRA_BINARY, "-test", "-port", "23456"},
                         {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}, false, log);
    bool registered = false;
    for (int wait = 0; wait < 200 && !registered; ++wait) {
        registered = testing::readFile(log).find(GetParam().registeredLine) != std::string::npos;
        if (!registered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(registered) << testing::readFile(log);
    EXPECT_EQ(link.browse("_kavra._tcp.local."),
              "name=kavra@camhost._kavra._tcp.local. port=23456 txt=[b'host=CamHost'] "
              "ipv4=['192.0.2.1']")
        << testing::readFile(log);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ServerAnnouncement,
    ::testing::Values(Path{"avahi", true, " Registered via AVAHI\n"},
                    Path{"built-in", false, " Registered via internal bonjour handler\n"}),
    [](const ::testing::TestParamInfo<Path>& info) {
        return std::string(info.param.realAvahi ? "RealAvahi" : "BuiltIn");
    });

// The server seen from a user's machine: its avahi-daemon browses, and nss-mdns resolves
// host names, with nothing cached beforehand. The camera's host keeps Debian's default
// /etc/hosts, which maps the host name to 127.0.1.1.
class SeenFromAViewer : public ::testing::Test {
protected:
    void startServer(const std::string& registeredLine, int times = 1) {
        server = std::make_unique<testing::Program>(std::vector<std::string>{KAVRA_BINARY, "-test", "-port", "23456"},
                                                 std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}},
                                                 false, log);
        ASSERT_TRUE(logShows(registeredLine, times)) << testing::readFile(log);
    }

    bool logShows(const std::string& line, int times = 1, int seconds = 20) const {
        for (int wait = 0; wait < seconds * 10; ++wait) {
            if (testing::countOf(testing::readFile(log), line) >= times) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Whether avahi-browse reports within `seconds` that our instance was found ('+') or
    // is gone ('-'), on either protocol. Its parsable output writes "@" as "\064".
    static bool sees(testing::Program& browser, char change, int seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            const auto line = browser.readLine(left);
            if (!line) return false;
            if (line->front() == change && line->find(";kavra\\064camhost;_kavra._tcp;local") != std::string::npos)
                return true;
        }
        return false;
    }

    // getent's one line for camhost.local: the link's address, then the name.
    static bool resolvedToTheLinkAddress(const std::string& getent) {
        return getent.rfind("192.0.2.1 ", 0) == 0 && getent.ends_with(" camhost.local\n") &&
               testing::countOf(getent, "\n") == 1;
    }

    // Whether the server holds a socket on port 5353: its own responder is answering.
    bool serverAnswersItself() const {
        return testing::shell("ss -uanp 'sport = :5353' | grep -q '\"kavra\"'") == 0;
    }

    bool isolated = (testing::isolateHost("CamHost"), true);
    testing::HostsFile hosts{"127.0.0.1 localhost\n127.0.1.1 CamHost\n"};
    testing::BrowserLink link;
    testing::TestBus bus;
    std::string log = bus.directory() + "/kavra.log";
    std::unique_ptr<testing::Program> server;
};

TEST_F(SeenFromAViewer, BuiltInResponderIsBrowsedAndItsHostNameResolvesCold) {
    startServer(" Registered via internal bonjour handler\n");
    testing::ViewerHost viewer(link);
    const auto [status, hosts] = viewer.run("getent hosts camhost.local");
    EXPECT_EQ(status, 0) << hosts;
    EXPECT_TRUE(resolvedToTheLinkAddress(hosts)) << hosts;
    const auto [browseStatus, browsed] = viewer.run("avahi-browse -prt _kavra._tcp");
    EXPECT_NE(browsed.find("=;kavra-av1;IPv4;kavra\\064camhost;_kavra._tcp;local;CamHost.local;192.0.2.1;23456;"
                           "\"host=CamHost\""),
              std::string::npos)
        << browsed << testing::readFile(log);
}

struct Goodbye {
    const char* what;
    bool realAvahi;
    int signal;
    std::string registeredLine;

    friend void PrintTo(const Goodbye& g, std::ostream* out) { *out << g.what; }
};

class GoodbyeSeenFromAViewer : public SeenFromAViewer, public ::testing::WithParamInterface<Goodbye> {};

// A service manager stops the server with SIGTERM; browsers must drop it at once rather
// than list a dead camera until their caches run out.
TEST_P(GoodbyeSeenFromAViewer, BrowserLosesTheServiceAtOnceAndTheSignalEndsTheServer) {
    std::unique_ptr<testing::RealAvahi> avahi;
    if (GetParam().realAvahi) avahi = std::make_unique<testing::RealAvahi>(bus);
    startServer(GetParam().registeredLine);
    testing::ViewerHost viewer(link);
    testing::Program browser(viewer.command("exec avahi-browse -p _kavra._tcp"), {}, true);
    ASSERT_TRUE(sees(browser, '+', 20)) << testing::readFile(log);

    const auto signalled = std::chrono::steady_clock::now();
    server->signal(GetParam().signal);
    EXPECT_EQ(server->wait(std::chrono::seconds(5)), -GetParam().signal) << testing::readFile(log);
    EXPECT_TRUE(sees(browser, '-', 5)) << testing::readFile(log);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(3));
}

std::string goodbyeName(const ::testing::TestParamInfo<Goodbye>& info) {
    static const char* const names[] = {"BuiltInTerm", "BuiltInInterrupt", "AvahiTerm"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(
    Paths, GoodbyeSeenFromAViewer,
    ::testing::Values(Goodbye{"built-in, SIGTERM", false, SIGTERM, " Registered via internal bonjour handler\n"},
                      Goodbye{"built-in, SIGINT", false, SIGINT, " Registered via internal bonjour handler\n"},
                      Goodbye{"avahi, SIGTERM", true, SIGTERM, " Registered via AVAHI\n"}),
    goodbyeName);

// Package upgrades restart avahi-daemon, which withdraws every registration as it stops.
// Each phase is checked by a viewer that starts then, with nothing cached.
TEST_F(SeenFromAViewer, AvahiRestartingHandsTheServiceToTheBuiltInResponderAndBack) {
    auto avahi = std::make_unique<testing::RealAvahi>(bus);
    startServer(" Registered via AVAHI\n");
    EXPECT_FALSE(serverAnswersItself());

    avahi->stop();
    EXPECT_TRUE(logShows(" Avahi left D-BUS\n")) << testing::readFile(log);
    EXPECT_TRUE(logShows(" Registered via internal bonjour handler\n")) << testing::readFile(log);
    EXPECT_TRUE(serverAnswersItself());
    {
        testing::ViewerHost viewer(link);
        const auto [browseStatus, browsed] = viewer.run("avahi-browse -prt _kavra._tcp");
        EXPECT_NE(browsed.find("=;kavra-av1;IPv4;kavra\\064camhost;_kavra._tcp;local;CamHost.local;192.0.2.1;23456;"),
                  std::string::npos)
            << browsed << testing::readFile(log);
        const auto [status, hosts] = viewer.run("getent hosts camhost.local");
        EXPECT_TRUE(resolvedToTheLinkAddress(hosts)) << hosts;
    }

    avahi = std::make_unique<testing::RealAvahi>(bus);
    EXPECT_TRUE(logShows(" Registered via AVAHI\n", 2)) << testing::readFile(log);
    // The responder hands over to the daemon; it is not left answering beside it.
    for (int wait = 0; wait < 50 && serverAnswersItself(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(serverAnswersItself());
    testing::ViewerHost viewer(link);
    const auto [status, browsed] = viewer.run("avahi-browse -prt _kavra._tcp");
    EXPECT_NE(browsed.find("=;kavra-av1;IPv4;kavra\\064camhost;_kavra._tcp;local;CamHost.local;192.0.2.1;23456;"),
              std::string::npos)
        << browsed << testing::readFile(log);
    EXPECT_EQ(server->wait(std::chrono::milliseconds(0)), std::nullopt) << "the server keeps running";
}

}  // namespace
}  // namespace kavra
