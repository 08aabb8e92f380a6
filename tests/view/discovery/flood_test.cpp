// The built kavra-view, its built-in querier flooded from the LAN while a real camera is
// watched through it and straight from the camera, another real one running on the
// viewer's own host: a peer host sends cameras that point
// at loopback, at the viewer itself and off the link, then responses with thousands of new
// names and thousands of fake cameras within seconds. The list stays within its bound and
// keeps the real camera, /cameras stays quick, and the viewer through kavra-view keeps
// receiving about as well as the one straight from the camera (loosely: the machine is
// busy; the figures are bench/'s).
#include "shared/zeroconf/mdns/peer_link.hpp"
#include "support/server_process.hpp"
#include "support/stream_sockets.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kavra::view {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string viewBinary = std::string(KAVRA_BUILD_DIR) + "/kavra-view";
const std::map<std::string, std::string> noBus{{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/kavra-view-no-bus"}};
constexpr std::uint16_t viewPort = 19191;
constexpr std::uint16_t cameraPort = 24201;

int sendRequest(const std::string& path) {
    const int fd = testing::connectTo("127.0.0.1", viewPort);
    if (fd < 0) return fd;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string cameraList() {
    const int fd = sendRequest("/cameras");
    if (fd < 0) return {};
    const std::string answer = testing::readFor(fd, 10000ms).bytes;
    ::close(fd);
    return answer;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Reads a stream until told to stop: how much came, and the longest wait between reads
// once `measuring` is set.
struct Watcher {
    std::atomic<bool> stop{false};
    std::atomic<bool> measuring{false};
    std::atomic<std::size_t> bytes{0};
    Clock::duration longestGap{};
    std::thread thread;

    explicit Watcher(int fd) {
        thread = std::thread([this, fd] {
            Clock::time_point last{};
            while (!stop) {
                const testing::Received got = testing::readNow(fd);
                const auto now = Clock::now();
                if (!got.bytes.empty()) {
                    if (measuring && last != Clock::time_point{}) longestGap = std::max(longestGap, now - last);
                    last = now;
                    bytes += got.bytes.size();
                }
                if (got.closed) break;
                if (got.bytes.empty()) std::this_thread::sleep_for(5ms);
            }
            ::close(fd);
        });
    }
    ~Watcher() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
};

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

TEST(ViewFlood, TheListStaysBoundedAndTheStreamFlows) {
    testing::PeerLink link;
    testing::ServerProcess camera({"/bin/sh", "-c",
                                   "exec " + link.inPeer("unshare --uts /bin/sh -c 'hostname CamA && exec \"$0\" \"$@\"' ") +
                                       KAVRA_BINARY + " -test -port " + std::to_string(cameraPort)},
                                  noBus);
    ASSERT_TRUE(camera.waitForErr(" Registered via internal bonjour handler\n", 20s)) << camera.err();
    // And one on the viewer's own host (CamHost), reached through the host's address.
    testing::ServerProcess localCamera({KAVRA_BINARY, "-test", "-port", std::to_string(cameraPort + 1)}, noBus);
    ASSERT_TRUE(localCamera.waitForErr(" Registered via internal bonjour handler\n", 20s)) << localCamera.err();
    testing::ServerProcess view({viewBinary, "-port", std::to_string(viewPort)}, noBus);
    const auto listed = [] {
        const std::string list = cameraList();
        return list.find("\"kavra-cama\"") != std::string::npos && list.find("\"kavra-camhost\"") != std::string::npos;
    };
    const auto deadline = Clock::now() + 20s;
    while (!listed() && Clock::now() < deadline) std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(listed()) << view.err();

    Watcher through(sendRequest("/cameras/kavra-cama/live.ts"));
    Watcher direct(testing::connectTo("10.77.0.2", cameraPort));
    const auto flowing = Clock::now() + 20s;
    while ((through.bytes == 0 || direct.bytes == 0) && Clock::now() < flowing) std::this_thread::sleep_for(50ms);
    ASSERT_GT(through.bytes, 0u) << view.err();
    ASSERT_GT(direct.bytes, 0u) << camera.err();
    std::this_thread::sleep_for(2s);  // past the start of the stream, which comes as one burst
    through.measuring = true;
    direct.measuring = true;

    testing::ServerProcess flood({"/bin/sh", "-c",
                                  "exec " + link.inPeer("/usr/bin/python3 " KAVRA_SOURCE_DIR
                                                        "/tests/view/discovery/lan_flood.py 10.77.0.2 10.77.0.1 " +
                                                        std::to_string(viewPort) + " 2000 2000 10")});
    Clock::duration slowestList{};
    std::size_t mostCameras = 0;
    while (!flood.waitForErr("\n", 500ms) && flood.out().find("sent=") == std::string::npos) {
        const auto asked = Clock::now();
        const std::string list = cameraList();
        slowestList = std::max(slowestList, Clock::now() - asked);
        mostCameras = std::max(mostCameras, count(list, "\"id\":"));
        if (Clock::now() > flowing + 60s) break;
    }
    ASSERT_NE(flood.out().find("sent="), std::string::npos) << flood.err();
    std::this_thread::sleep_for(2s);
    through.stop = true;
    direct.stop = true;
    through.thread.join();
    direct.thread.join();

    const std::string list = cameraList();
    std::string sent = flood.out();
    sent.erase(sent.find_last_not_of('\n') + 1);
    std::printf("flood: %s, through kavra-view %zu bytes, longest gap %lld ms; straight %zu bytes, longest gap %lld "
                "ms; /cameras slowest %lld ms, most cameras %zu\n",
                sent.c_str(), through.bytes.load(), ms(through.longestGap), direct.bytes.load(),
                ms(direct.longestGap), ms(slowestList), mostCameras);
    EXPECT_NE(list.find("\"kavra-cama\""), std::string::npos) << view.err();
    EXPECT_NE(list.find("\"kavra-camhost\""), std::string::npos) << view.err();
    EXPECT_NE(list.find("\"10.77.0.1\""), std::string::npos) << "the camera on this host, by its address";
    EXPECT_LE(std::max(mostCameras, count(list, "\"id\":")), 300u);
    EXPECT_GE(count(list, "\"id\":"), 100u) << "the fake cameras on the link are cameras too, up to the bound";
    for (const char* elsewhere : {"kavra-loop4", "kavra-loop6", "kavra-viewer", "kavra-offlink"})
        EXPECT_EQ(list.find(elsewhere), std::string::npos) << elsewhere;
    EXPECT_LT(slowestList, 1s);
    EXPECT_GT(through.bytes, direct.bytes / 2) << view.err();
    EXPECT_LT(through.longestGap, std::max<Clock::duration>(4 * direct.longestGap, 3s));
}

}  // namespace
}  // namespace kavra::view
