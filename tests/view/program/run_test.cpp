// The built kavra-view against two real Kavra servers in test mode on the far side of one
// veth link (one network namespace, a UTS namespace each, so two host names). With -list:
// both are listed with their host, addresses, port and URLs (this viewer's under the name
// that resolves on the LAN, HOST.local), and the tcp:// URL really
// serves the stream; with no camera, the header alone; the flag errors. Serving: both
// cameras in /cameras and one of them played through /cameras/ID/live.ts; a port in use.
#include "support/server_process.hpp"
#include "support/stream_sockets.hpp"
#include "shared/zeroconf/mdns/peer_link.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kavra::view {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string viewBinary = std::string(KAVRA_BUILD_DIR) + "/kavra-view";
// No system bus: discovery is the built-in querier, and the servers answer through their
// own responders.
const std::map<std::string, std::string> noBus{{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/kavra-view-no-bus"}};

std::unique_ptr<testing::ServerProcess> startServerInPeer(const testing::PeerLink& link, const std::string& hostname,
                                                          int port) {
    std::vector<std::string> args{"/bin/sh", "-c",
                                  "exec " + link.inPeer("unshare --uts /bin/sh -c 'hostname " + hostname + " && exec \"$0\" \"$@\"' ") +
                                      KAVRA_BINARY + " -test -port " + std::to_string(port)};
    return std::make_unique<testing::ServerProcess>(args, noBus);
}

struct Listing {
    testing::Ended ended;
    Clock::duration took{};
    std::string out;
    std::string err;
};

Listing runView(const std::vector<std::string>& flags) {
    std::vector<std::string> args{viewBinary};
    args.insert(args.end(), flags.begin(), flags.end());
    const auto started = Clock::now();
    testing::ServerProcess view(args, noBus);
    Listing listing;
    listing.ended = view.wait(15s);
    listing.took = Clock::now() - started;
    listing.out = view.out();
    listing.err = view.err();
    return listing;
}

std::vector<std::vector<std::string>> rowsOf(const std::string& table) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string word; words >> word;) row.push_back(word);
        rows.push_back(row);
    }
    return rows;
}

std::string thisHostName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// Reads from `fd` until `enough` holds of what came, the peer closes, or the timeout.
std::string readUntil(int fd, const std::function<bool(const std::string&)>& enough, Clock::duration timeout) {
    std::string bytes;
    const auto deadline = Clock::now() + timeout;
    while (!enough(bytes) && Clock::now() < deadline) {
        const testing::Received got = testing::readNow(fd);
        bytes += got.bytes;
        if (got.closed) break;
        if (got.bytes.empty()) std::this_thread::sleep_for(20ms);
    }
    return bytes;
}

// A TS packet's sync byte within what the camera sends in a few seconds.
bool servesTransportStream(const std::string& address, std::uint16_t port) {
    const int fd = testing::connectTo(address, port);
    if (fd < 0) return false;
    const std::string bytes = readUntil(fd, [](const std::string& b) { return b.size() >= 188; }, 20s);
    ::close(fd);
    return bytes.size() >= 188 && bytes[0] == 0x47;
}

// A GET to kavra-view on this machine; what came back until `enough` or the close.
std::string get(std::uint16_t port, const std::string& path,
                const std::function<bool(const std::string&)>& enough = [](const std::string&) { return false; }) {
    const int fd = testing::connectTo("127.0.0.1", port);
    if (fd < 0) return {};
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return {};
    }
    std::string answer = readUntil(fd, enough, 10s);
    ::close(fd);
    return answer;
}

TEST(ViewList, TwoCamerasOnTheLinkAreListedAndItExits) {
    testing::PeerLink link;
    auto camA = startServerInPeer(link, "CamA", 24101);
    auto camB = startServerInPeer(link, "CamB", 24102);
    ASSERT_TRUE(camA->waitForErr(" Registered via internal bonjour handler\n", 20s)) << camA->err();
    ASSERT_TRUE(camB->waitForErr(" Registered via internal bonjour handler\n", 20s)) << camB->err();

    const Listing listing = runView({"-list", "-port", "9090"});
    ASSERT_TRUE(listing.ended.exited) << listing.err;
    EXPECT_EQ(listing.ended.status, 0) << listing.err;
    EXPECT_GE(listing.took, 3s);
    EXPECT_LT(listing.took, 4500ms);

    const std::string me = thisHostName();
    // The peer's 10.88.0.2 is not on this side's link: no camera is reached there.
    const std::vector<std::vector<std::string>> expected{
        {"NAME", "HOST", "ADDRESS", "PORT", "TCP", "HTTP"},
        {"kavra@cama", "CamA", "10.77.0.2", "24101", "tcp://10.77.0.2:24101",
         "http://" + me + ".local:9090/cameras/kavra-cama/live.ts"},
        {"kavra@camb", "CamB", "10.77.0.2", "24102", "tcp://10.77.0.2:24102",
         "http://" + me + ".local:9090/cameras/kavra-camb/live.ts"},
    };
    EXPECT_EQ(rowsOf(listing.out), expected) << listing.out << listing.err;
    EXPECT_TRUE(servesTransportStream("10.77.0.2", 24101));
    EXPECT_TRUE(servesTransportStream("10.77.0.2", 24102));
}

TEST(ViewList, NoCameraIsAnEmptyTable) {
    testing::PeerLink link;
    const Listing listing = runView({"-list"});
    ASSERT_TRUE(listing.ended.exited) << listing.err;
    EXPECT_EQ(listing.ended.status, 0) << listing.err;
    EXPECT_LT(listing.took, 4500ms);
    EXPECT_EQ(listing.out, "NAME  HOST  ADDRESS  PORT  TCP  HTTP\n");
}

// As the server's flag errors: the line, the usage, status 2, and nothing started.
TEST(ViewList, FlagErrorsEndWithStatusTwo) {
    const struct {
        std::vector<std::string> flags;
        std::string firstLine;
    } cases[] = {
        {{"-nope"}, "flag provided but not defined: -nope"},
        {{"-port", "70000", "-list"}, "invalid value \"70000\" for flag -port: value out of range"},
        {{"-port", "eighty"}, "invalid value \"eighty\" for flag -port: invalid syntax"},
        {{"-h"}, "Usage of " + viewBinary + ":"},
    };
    for (const auto& c : cases) {
        const Listing listing = runView(c.flags);
        ASSERT_TRUE(listing.ended.exited) << c.firstLine;
        EXPECT_EQ(listing.ended.status, 2) << c.firstLine;
        EXPECT_EQ(listing.out, "") << c.firstLine;
        EXPECT_EQ(listing.err.substr(0, listing.err.find('\n')), c.firstLine);
        EXPECT_NE(listing.err.find("  -allow-host value\n"), std::string::npos) << listing.err;
    }
}

TEST(ViewServe, BothCamerasAreListedAndOnePlaysThroughTheViewer) {
    testing::PeerLink link;
    auto camA = startServerInPeer(link, "CamA", 24111);
    auto camB = startServerInPeer(link, "CamB", 24112);
    ASSERT_TRUE(camA->waitForErr(" Registered via internal bonjour handler\n", 20s)) << camA->err();
    ASSERT_TRUE(camB->waitForErr(" Registered via internal bonjour handler\n", 20s)) << camB->err();

    testing::ServerProcess view({viewBinary, "-port", "18080"}, noBus);
    ASSERT_TRUE(view.waitForErr(" Camera found: kavra@cama tcp://10.77.0.2:24111 as kavra-cama\n", 5s)) << view.err();
    ASSERT_TRUE(view.waitForErr(" Camera found: kavra@camb tcp://10.77.0.2:24112 as kavra-camb\n", 5s)) << view.err();
    testing::expectLogLine(view.err(), "Using port 18080");

    const std::string list = get(18080, "/cameras");
    EXPECT_EQ(list.rfind("HTTP/1.1 200", 0), 0u) << list;
    for (const char* text : {"\"id\":\"kavra-cama\"", "\"id\":\"kavra-camb\"", "\"port\":24111", "\"port\":24112"})
        EXPECT_NE(list.find(text), std::string::npos) << text << " in " << list;

    // The header, then whole TS packets from the camera.
    const auto played = [](const std::string& b) {
        const auto end = b.find("\r\n\r\n");
        return end != std::string::npos && b.size() >= end + 4 + 188;
    };
    const std::string live = get(18080, "/cameras/kavra-cama/live.ts", played);
    ASSERT_TRUE(played(live)) << live.substr(0, 400) << view.err();
    EXPECT_EQ(live.rfind("HTTP/1.1 200", 0), 0u) << live.substr(0, 400);
    EXPECT_NE(live.find("video/mp2t"), std::string::npos) << live.substr(0, 400);
    EXPECT_EQ(live[live.find("\r\n\r\n") + 4], 0x47);

    // No goodbye to say: SIGTERM ends it the default way.
    EXPECT_EQ(view.kill(SIGTERM).status, SIGTERM) << view.err();
}

// As the server's: the error on standard output, status 1, after the port's log line.
TEST(ViewServe, APortInUseEndsStartUp) {
    testing::ServerProcess first({viewBinary, "-port", "18081"}, noBus);
    ASSERT_TRUE(first.waitForErr(" Using port 18081\n", 5s)) << first.err();
    // Listening once the first has logged its discovery, which comes after the listener.
    ASSERT_TRUE(first.waitForErr(" Discovery: ", 5s)) << first.err();
    const Listing second = runView({"-port", "18081"});
    ASSERT_TRUE(second.ended.exited) << second.err;
    EXPECT_EQ(second.ended.status, 1) << second.err;
    EXPECT_EQ(second.out, "listen tcp :18081: bind: address already in use\n");
    testing::expectLogLine(second.err, "Using port 18081");
}

}  // namespace
}  // namespace kavra::view
