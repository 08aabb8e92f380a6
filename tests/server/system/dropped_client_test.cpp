// A client of the built server that stops reading until it is dropped, then reads all it
// is given. Its bytes must be the stream as a client that read the whole time received
// it, from its join on, without a hole, and end with an orderly close: a player given a
// hole in a TS stream shows garbage, and one that is reset cannot tell a drop from a
// failure. Runs inside a private network namespace (see support/netns_main.cpp).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/server_process.hpp"
#include "support/stream_sockets.hpp"

namespace kavra::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t port = 23060;
// The smallest receive buffer the kernel allows: the server's socket fills sooner.
constexpr int smallBuffer = 4096;

class DroppedClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::if_nametoindex("kavra0") == 0) becomePrivateHost("kavracam", "10.200.0.1");
    }
};

// The client's own address as the server's log names it.
std::string peerOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

int connectWhenListening(int receiveBuffer = 0) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = connectTo("127.0.0.1", port, receiveBuffer);
        if (fd >= 0) return fd;
        std::this_thread::sleep_for(50ms);
    }
    return -1;
}

// Clients that stop reading at their join, each resuming at its own time after its drop,
// well inside the 5 s its peer has to take what it was sent.
struct Laggard {
    std::chrono::milliseconds pauseAfterDrop;
    std::string peer{};
    bool droppedInTime = false;
    Received received{};
};

TEST_F(DroppedClientTest, ADroppedClientThatCatchesUpGetsAnUnbrokenPrefixAndAnOrderlyEnd) {
    ServerProcess server({KAVRA_BINARY, "-test", "-port", std::to_string(port)},
                         {{"PATH", KAVRA_SOURCE_DIR "/tests/fixtures:/usr/bin:/bin"},
                          {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kavra-test-bus"}});
    const int reference = connectWhenListening();
    ASSERT_GE(reference, 0) << server.err();
    std::atomic<bool> stop = false;
    std::string whole;
    std::thread readWhole([&] {
        while (!stop) {
            Received now = readNow(reference);
            whole += now.bytes;
            if (now.closed) return;
            pollfd p{reference, POLLIN, 0};
            ::poll(&p, 1, 20);
        }
    });
    ASSERT_TRUE(server.waitForErr("New client:", 10s)) << server.err();

    std::vector<Laggard> laggards{{0ms}, {1000ms}, {2500ms}};
    std::vector<int> fds;
    for (Laggard& laggard : laggards) {
        fds.push_back(connectWhenListening(smallBuffer));
        ASSERT_GE(fds.back(), 0);
        laggard.peer = peerOf(fds.back());
    }
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < laggards.size(); ++i) {
        threads.emplace_back([&laggard = laggards[i], &server, fd = fds[i]] {
            // The server's send buffer grows to a few seconds of the stream first.
            laggard.droppedInTime =
                server.waitForErr("Client is not keeping up, dropping " + laggard.peer + "\n", 60s);
            std::this_thread::sleep_for(laggard.pauseAfterDrop);
            laggard.received = readFor(fd, 10s);
            ::close(fd);
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::this_thread::sleep_for(500ms);  // the reference takes the last bytes sent to the others
    stop = true;
    readWhole.join();
    ::close(reference);

    const std::string err = server.err();
    EXPECT_EQ(countOf(err, "dropping"), static_cast<int>(laggards.size())) << err;
    ASSERT_GT(whole.size(), 100'000u) << err;
    for (const Laggard& laggard : laggards) {
        SCOPED_TRACE("resumed " + std::to_string(laggard.pauseAfterDrop.count()) + " ms after its drop");
        ASSERT_TRUE(laggard.droppedInTime) << err;
        const std::string& got = laggard.received.bytes;
        EXPECT_TRUE(laggard.received.closed);
        EXPECT_FALSE(laggard.received.reset) << "reset rather than closed in order";
        ASSERT_GT(got.size(), 16384u);
        // Where its join fell in the stream; from there on, byte for byte, to its end.
        const std::size_t offset = whole.find(got.substr(0, 16384));
        ASSERT_NE(offset, std::string::npos) << "its first bytes are nowhere in the stream";
        std::size_t same = 0;
        while (same < got.size() && offset + same < whole.size() && got[same] == whole[offset + same]) ++same;
        EXPECT_EQ(same, got.size()) << "the stream breaks off after " << same << " of " << got.size() << " bytes";
        EXPECT_EQ(countOf(err, "Client disconnected: " + laggard.peer + "\n"), 1) << err;
    }
}

}  // namespace
}  // namespace kavra::testing
