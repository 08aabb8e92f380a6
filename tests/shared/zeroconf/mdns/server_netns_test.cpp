// The whole server with no system bus at all: it falls back to its own responder, and a
// python-zeroconf browser and dig on the other end of a veth pair find it.
#include "shared/zeroconf/mdns/peer_link.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kavra {
namespace {

using namespace std::chrono_literals;
using testing::runCommand;
using testing::mdnsTestFile;

// The built server with no system bus to reach.
std::unique_ptr<testing::ServerProcess> startServer(const std::string& port) {
    return std::make_unique<testing::ServerProcess>(
        std::vector<std::string>{KAVRA_BINARY, "-test", "-port", port},
        std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/kavra-mdns-no-such-bus"}});
}

TEST(WholeServer, WithoutABusFoundThroughTheBuiltInResponder) {
    testing::PeerLink link;
    auto server = startServer("23457");
    ASSERT_TRUE(server->waitForErr(" Registered via internal bonjour handler\n", 20s)) << server->err();

    const auto browse = runCommand(link.inPeer("/usr/bin/python3 " + mdnsTestFile("browse_service.py") +
                                          " _kavra._tcp.local. 10.77.0.2 10"));
    const std::string& out = browse.output;
    EXPECT_NE(out.find("name=kavra@camhost._kavra._tcp.local.\n"), std::string::npos) << out << server->err();
    EXPECT_NE(out.find("port=23457\n"), std::string::npos) << out;
    EXPECT_NE(out.find("address=10.77.0.1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("txt=host=CamHost\n"), std::string::npos) << out;

    const auto dig = runCommand(link.inPeer("dig -p 5353 @10.77.0.1 kavra@camhost._kavra._tcp.local SRV +time=2 +tries=2"));
    EXPECT_NE(dig.output.find("0 0 23457 CamHost.local."), std::string::npos) << dig.output;
    EXPECT_EQ(server->wait(0ms).status, -1) << "the server has ended\n" << server->err();
}

// The link carries IPv4 only, so the server publishes A records there. A question for
// the host's IPv6 address gets the host's NSEC record at once, saying that it has an A
// record and nothing else, rather than silence that a resolver waits out.
TEST(WholeServer, AQuestionForTheOtherFamilyGetsANegativeAnswer) {
    testing::PeerLink link;
    auto server = startServer("23459");
    ASSERT_TRUE(server->waitForErr(" Registered via internal bonjour handler\n", 20s)) << server->err();

    const auto aaaa = runCommand(link.inPeer("dig -p 5353 @10.77.0.1 CamHost.local AAAA +time=2 +tries=1"));
    EXPECT_NE(aaaa.output.find("CamHost.local.\t\t10\tIN\tNSEC\tCamHost.local. A\n"), std::string::npos)
        << aaaa.output;
    const auto a = runCommand(link.inPeer("dig -p 5353 @10.77.0.1 CamHost.local A +time=2 +tries=1"));
    EXPECT_NE(a.output.find("IN\tA\t10.77.0.1\n"), std::string::npos) << a.output;
}

// A service manager stops the server with SIGTERM: a python-zeroconf browser drops the
// service at once, and the process still ends by the signal.
TEST(WholeServer, SigtermSaysGoodbyeToBrowsers) {
    testing::PeerLink link;
    auto server = startServer("23458");
    const std::string command = link.inPeer("/usr/bin/python3 " + mdnsTestFile("watch_service.py") +
                                            " _kavra._tcp.local. 10.77.0.2 30");
    FILE* watcher = ::popen(command.c_str(), "r");
    ASSERT_NE(watcher, nullptr);
    char line[512];
    ASSERT_NE(std::fgets(line, sizeof line, watcher), nullptr) << server->err();
    double addedAt = 0;
    char name[256];
    ASSERT_EQ(std::sscanf(line, "%lf added %255s", &addedAt, name), 2) << line;
    EXPECT_STREQ(name, "kavra@camhost._kavra._tcp.local.");

    const auto signalled = std::chrono::steady_clock::now();
    const testing::Ended ended = server->kill(SIGTERM);
    EXPECT_FALSE(ended.exited) << server->err();
    EXPECT_EQ(ended.status, SIGTERM) << server->err();
    const bool removed = std::fgets(line, sizeof line, watcher) != nullptr;
    const auto after = std::chrono::steady_clock::now() - signalled;
    ::pclose(watcher);
    ASSERT_TRUE(removed) << "the browser still lists the service";
    EXPECT_NE(std::string(line).find(" removed kavra@camhost._kavra._tcp.local."), std::string::npos) << line;
    // python-zeroconf keeps a record with TTL 0 for one more second (RFC 6762 section 10.1).
    EXPECT_LT(after, 4s);
}

}  // namespace
}  // namespace kavra
