// The built-in querier against real responders on one bridged link: Kavra servers, each
// in a network and UTS namespace of its own, and python-zeroconf. Cameras come, go with a
// goodbye, come back, change address and expire, each within the few seconds a viewer
// would wait; a server on the querier's own machine is found too; one that cannot be
// reached is asked for, and goes only when it does not answer.
#include "view/discovery/mdns_browser.hpp"

#include "list_watch.hpp"
#include "shared/zeroconf/mdns/peer_link.hpp"
#include "support/server_process.hpp"
#include "view/stream/upstream.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavra::view {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using testing::runCommand;
using Addresses = std::vector<boost::asio::ip::address>;
using Clock = std::chrono::steady_clock;

// This namespace is 10.77.0.1 on bridge kvbr; every other host has a namespace and a veth
// into the bridge. Snooping off: no IGMP querier runs here, and the bridge must pass
// every multicast datagram to every port.
class Lan {
public:
    Lan() {
        testing::isolateHost();
        run("ip link add kvbr type bridge mcast_snooping 0 && ip addr add 10.77.0.1/24 dev kvbr && "
            "ip link set kvbr up");
    }
    ~Lan() {
        // The veth goes at once with its end here; a namespace's own links go later.
        for (const auto& link : links_) runCommand("ip link del " + link + " 2>/dev/null");
        for (const auto& name : namespaces_) runCommand("ip netns del " + name + " 2>/dev/null");
        runCommand("ip link del kvbr 2>/dev/null");
    }
    Lan(const Lan&) = delete;
    Lan& operator=(const Lan&) = delete;

    // A host on the bridge with this address; its namespace's name.
    std::string addHost(const std::string& address) {
        static int hosts = 0;
        const std::string n = std::to_string(hosts++);
        const std::string name = "kavra-view-host" + n + "-" + std::to_string(::getpid());
        namespaces_.push_back(name);
        links_.push_back("kvh" + n);
        run("ip netns add " + name + " && ip link add kvh" + n + " type veth peer name eth0 netns " + name +
            " && ip link set kvh" + n + " master kvbr up && ip -n " + name + " link set lo up && ip -n " + name +
            " addr add " + address + "/24 dev eth0 && ip -n " + name + " link set eth0 up");
        return name;
    }

    static void run(const std::string& command) {
        const auto outcome = runCommand(command + " 2>&1");
        if (outcome.status != 0) throw std::runtime_error(command + ": " + outcome.output);
    }

private:
    std::vector<std::string> namespaces_;
    std::vector<std::string> links_;
};

// The built server in test mode on `port`, with no bus (so its own responder announces
// it) and, in namespace `netns` if given, with host name `hostname`.
std::unique_ptr<testing::ServerProcess> startServer(const std::string& netns, const std::string& hostname,
                                                    int port) {
    std::vector<std::string> args;
    if (!netns.empty()) args = {"/usr/sbin/ip", "netns", "exec", netns, "unshare", "--uts", "/bin/sh", "-c",
                                "hostname " + hostname + " && exec \"$0\" \"$@\""};
    for (const std::string word : {KAVRA_BINARY, "-test", "-port"}) args.push_back(word);
    args.push_back(std::to_string(port));
    return std::make_unique<testing::ServerProcess>(
        args, std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/kavra-view-no-bus"}});
}

struct Browsing {
    boost::asio::io_context loop;
    CameraList list;
    std::unique_ptr<MdnsBrowser> browser;

    Browsing() {
        const auto error = MdnsBrowser::start(loop, list, browser);
        if (error) throw std::runtime_error(error->text);
    }
    const Camera* instance(const std::string& name) const { return list.findInstance(name); }
    bool waitFor(const std::function<bool()>& done, Clock::duration timeout) { return runUntil(loop, done, timeout); }
};

TEST(MdnsBrowser, TwoServersFoundLeaveWithAGoodbyeAndComeBack) {
    Lan lan;
    const std::string hostA = lan.addHost("10.77.0.11");
    const std::string hostB = lan.addHost("10.77.0.12");
    auto serverA = startServer(hostA, "CamA", 24001);
    auto serverB = startServer(hostB, "CamB", 24002);
    ASSERT_TRUE(serverA->waitForErr(" Registered via internal bonjour handler\n", 20s)) << serverA->err();
    ASSERT_TRUE(serverB->waitForErr(" Registered via internal bonjour handler\n", 20s)) << serverB->err();

    // Started after the servers' announcements: it finds them by asking.
    Browsing b;
    ASSERT_TRUE(b.waitFor([&] { return b.list.size() == 2; }, 5s)) << describe(b.list);
    const struct {
        const char* instance;
        Camera expected;
    } cases[] = {
        {"kavra@cama", {"kavra-cama", "kavra@cama", "CamA", "CamA.local", {make_address("10.77.0.11")}, 24001}},
        {"kavra@camb", {"kavra-camb", "kavra@camb", "CamB", "CamB.local", {make_address("10.77.0.12")}, 24002}},
    };
    for (const auto& c : cases) {
        ASSERT_NE(b.instance(c.instance), nullptr) << describe(b.list);
        EXPECT_EQ(*b.instance(c.instance), c.expected) << describe(b.list);
    }

    const auto stopped = Clock::now();
    EXPECT_EQ(serverA->kill(SIGTERM).status, SIGTERM) << serverA->err();
    EXPECT_TRUE(b.waitFor([&] { return b.instance("kavra@cama") == nullptr; }, 5s)) << describe(b.list);
    std::printf("goodbye to removal: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count()));
    EXPECT_NE(b.instance("kavra@camb"), nullptr) << describe(b.list);

    // Back again: heard from its own announcements, the querier having long stopped asking
    // every second.
    serverA = startServer(hostA, "CamA", 24001);
    ASSERT_TRUE(serverA->waitForErr(" Registered via internal bonjour handler\n", 20s)) << serverA->err();
    const auto registered = Clock::now();
    EXPECT_TRUE(b.waitFor([&] { return b.instance("kavra@cama") != nullptr; }, 5s)) << describe(b.list);
    std::printf("registration to addition: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - registered).count()));
    ASSERT_NE(b.instance("kavra@cama"), nullptr);
    EXPECT_EQ(b.instance("kavra@cama")->id, "kavra-cama");
    EXPECT_EQ(b.instance("kavra@cama")->port, 24001);
}

// The server moves to another address: the camera follows within seconds, first holding
// both, then only the new one once the old one is gone from the interface.
TEST(MdnsBrowser, AnAddressChangeReachesTheList) {
    Lan lan;
    const std::string host = lan.addHost("10.77.0.12");
    auto server = startServer(host, "CamB", 24003);
    ASSERT_TRUE(server->waitForErr(" Registered via internal bonjour handler\n", 20s)) << server->err();
    Browsing b;
    ASSERT_TRUE(b.waitFor([&] { return b.instance("kavra@camb") != nullptr; }, 5s)) << describe(b.list);

    // Without this, removing the first address of the subnet would remove the second too.
    Lan::run("ip netns exec " + host + " sysctl -qw net.ipv4.conf.eth0.promote_secondaries=1");
    Lan::run("ip -n " + host + " addr add 10.77.0.22/24 dev eth0");
    const Addresses both{make_address("10.77.0.12"), make_address("10.77.0.22")};
    EXPECT_TRUE(b.waitFor([&] { return b.instance("kavra@camb") && b.instance("kavra@camb")->addresses == both; }, 5s))
        << describe(b.list) << server->err();

    Lan::run("ip -n " + host + " addr del 10.77.0.12/24 dev eth0");
    const Addresses moved{make_address("10.77.0.22")};
    EXPECT_TRUE(b.waitFor([&] { return b.instance("kavra@camb") && b.instance("kavra@camb")->addresses == moved; }, 5s))
        << describe(b.list) << server->err();
}

// The Pi that runs both: the server in this very namespace, sharing port 5353 with the
// querier, which hears it only by multicast loop.
TEST(MdnsBrowser, AServerOnTheSameMachineIsFound) {
    Lan lan;
    lan.addHost("10.77.0.12");  // the bridge needs a port to come up
    Browsing b;
    auto server = startServer("", "", 24004);
    ASSERT_TRUE(server->waitForErr(" Registered via internal bonjour handler\n", 20s)) << server->err();
    ASSERT_TRUE(b.waitFor([&] { return b.instance("kavra@camhost") != nullptr; }, 5s)) << describe(b.list);
    EXPECT_EQ(b.instance("kavra@camhost")->host, "CamHost");
    EXPECT_EQ(b.instance("kavra@camhost")->addresses, Addresses{make_address("10.77.0.1")}) << describe(b.list);
    EXPECT_EQ(b.instance("kavra@camhost")->port, 24004);
}

// The querier starts before the network is up (a Pi's Wi-Fi comes up late): it joins the
// group on the new interface when it appears, or it would hear nothing there.
TEST(MdnsBrowser, AnInterfaceThatAppearsLaterIsUsed) {
    Browsing b;
    Lan lan;
    const std::string host = lan.addHost("10.77.0.14");
    auto server = startServer(host, "CamD", 24006);
    ASSERT_TRUE(server->waitForErr(" Registered via internal bonjour handler\n", 20s)) << server->err();
    EXPECT_TRUE(b.waitFor([&] { return b.instance("kavra@camd") != nullptr; }, 5s)) << describe(b.list);
}

// A responder that dies without a goodbye: its records run out their TTL (4 s here) and
// the camera goes with them, refresh questions having gone unanswered.
TEST(MdnsBrowser, ARecordNobodyRefreshesExpires) {
    Lan lan;
    const std::string host = lan.addHost("10.77.0.13");
    Browsing b;
    testing::ServerProcess peer({"/usr/sbin/ip", "netns", "exec", host, "/usr/bin/python3",
                                 KAVRA_SOURCE_DIR "/tests/view/discovery/register_service.py", "kavra@pycam", "PyCam",
                                 "10.77.0.13", "24005", "4"});
    ASSERT_TRUE(b.waitFor([&] { return b.instance("kavra@pycam") != nullptr; }, 5s)) << describe(b.list) << peer.err();
    EXPECT_EQ(*b.instance("kavra@pycam"),
              (Camera{"kavra-pycam", "kavra@pycam", "PyCam", "PyCam.local", {make_address("10.77.0.13")}, 24005}));

    peer.kill(SIGKILL);
    const auto killed = Clock::now();
    EXPECT_TRUE(b.waitFor([&] { return b.instance("kavra@pycam") == nullptr; }, 6s)) << describe(b.list);
    std::printf("kill to expiry: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()));
}

struct Discard final : ChunkSink {
    void publish(const Chunk&) override {}
};

// A camera's upstream as a feed opens it, telling the querier when the camera cannot be
// reached, as kavra-view does.
struct Watcher {
    Watcher(Browsing& b, const std::string& instance, const std::string& address, std::uint16_t port)
        : upstream(b.loop.get_executor(), {make_address(address)}, port, sink, nullptr) {
        upstream.onUnreachable([this, &b, instance] {
            ++told;
            b.browser->reconfirm(instance);
        });
        upstream.start();
    }
    Discard sink;
    Upstream upstream;
    int told = 0;
};

// Two cameras whose connects fail: one killed with -9, which says no goodbye and whose
// records would last minutes, leaves within 15 s; one alive on a port that does not
// accept answers for itself and stays.
TEST(MdnsBrowser, ACameraThatCannotBeReachedGoesOnlyWhenItDoesNotAnswer) {
    Lan lan;
    const std::string hostE = lan.addHost("10.77.0.15");
    const std::string hostF = lan.addHost("10.77.0.16");
    auto dead = startServer(hostE, "CamE", 24007);
    auto alive = startServer(hostF, "CamF", 24008);
    ASSERT_TRUE(dead->waitForErr(" Registered via internal bonjour handler\n", 20s)) << dead->err();
    ASSERT_TRUE(alive->waitForErr(" Registered via internal bonjour handler\n", 20s)) << alive->err();
    Browsing b;
    ASSERT_TRUE(b.waitFor([&] { return b.list.size() == 2; }, 5s)) << describe(b.list);

    Watcher watchE(b, "kavra@came", "10.77.0.15", 24007);
    Watcher watchF(b, "kavra@camf", "10.77.0.16", 24009);  // refused: nothing listens there
    ASSERT_TRUE(b.waitFor([&] { return watchE.upstream.state() == UpstreamState::live; }, 20s)) << dead->err();

    dead->kill(SIGKILL);
    const auto killed = Clock::now();
    EXPECT_TRUE(b.waitFor([&] { return b.instance("kavra@came") == nullptr; }, 15s)) << describe(b.list);
    std::printf("kill -9 to removal: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()));
    EXPECT_GE(watchE.told, 1);

    // Long enough for the last question about the live one to run out unanswered.
    b.waitFor([] { return false; }, reconfirmWindow + 3s);
    EXPECT_GE(watchF.told, 2) << "asked about more than once";
    EXPECT_NE(b.instance("kavra@camf"), nullptr) << describe(b.list) << alive->err();
    watchE.upstream.stop();
    watchF.upstream.stop();
}

}  // namespace
}  // namespace kavra::view
