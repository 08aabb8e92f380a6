// The upstream connection against real peers in a private network namespace: the built
// server in test mode, killed and started again or cut off by its link going down, and
// small in-process peers that accept and close, hold a connect unanswered, or serve
// packets, for the connect time-out, the back-off, moving and the word that a camera
// cannot be reached.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "shared/base/as_tuple.hpp"
#include "support/files.hpp"
#include "support/server_process.hpp"
#include "view/stream/packet_framer.hpp"
#include "view/stream/stream_start.hpp"
#include "view/stream/stream_test_support.hpp"
#include "view/stream/upstream.hpp"

namespace kavra::view::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using kavra::testing::ServerProcess;
using kavra::testing::TempDir;
using kavra::testing::writeFile;

const auto loopback = asio::ip::make_address("127.0.0.1");

// Runs the loop until `done` holds; false if `timeout` passes first.
bool runUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        io.run_for(20ms);
        if (io.stopped()) {
            io.restart();
            std::this_thread::sleep_for(5ms);
        }
    }
    return true;
}

// Runs the loop until it has no work left; false if `timeout` passes first.
bool runOutOfWork(asio::io_context& io, std::chrono::milliseconds timeout) {
    io.restart();
    io.run_for(timeout);
    return io.stopped();
}

// The upstream's states in the order it reported them.
struct StateLog {
    void operator()(UpstreamState state) { states.push_back(state); }
    bool last(UpstreamState state) const { return !states.empty() && states.back() == state; }
    std::vector<UpstreamState> states;
};

std::unique_ptr<ServerProcess> startServer(std::uint16_t port) {
    return std::make_unique<ServerProcess>(
        std::vector<std::string>{KAVRA_BINARY, "-test", "-port", std::to_string(port)},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kavra-test-bus"}});
}

std::string packets(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        std::string p(packetBytes, static_cast<char>(0x80 + i % 0x40));
        p[0] = 0x47;
        out += p;
    }
    return out;
}

// A camera stand-in on 127.0.0.1: each accepted connection gets `serve(number)`'s bytes
// and is closed, or, when that is empty, closed at once; it keeps when each came.
struct Peer {
    explicit Peer(asio::io_context& io, std::function<std::string(int)> serve)
        : acceptor(io, tcp::endpoint(loopback, 0)), serve(std::move(serve)) {}
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    tcp::acceptor acceptor;
    std::function<std::string(int)> serve;
    std::vector<std::chrono::steady_clock::time_point> accepted;
    std::vector<std::shared_ptr<tcp::socket>> open;  // connections kept open
    bool keepOpen = false;
};

asio::awaitable<void> servePeer(Peer* peer) {
    for (;;) {
        auto [error, socket] = co_await peer->acceptor.async_accept(asTuple);
        if (error) co_return;
        peer->accepted.push_back(std::chrono::steady_clock::now());
        const std::string bytes = peer->serve(static_cast<int>(peer->accepted.size()));
        if (!bytes.empty()) co_await asio::async_write(socket, asio::buffer(bytes), asTuple);
        if (peer->keepOpen) peer->open.push_back(std::make_shared<tcp::socket>(std::move(socket)));
    }
}

class UpstreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kavra::testing::becomePrivateHost("viewhost", "10.200.0.1"); }

    asio::io_context io;
    CollectingSink sink;
    StateLog log;
};

TEST_F(UpstreamTest, FollowsARealServerThroughARestart) {
    constexpr std::uint16_t port = 23201;
    auto server = startServer(port);
    Upstream upstream(io.get_executor(), {loopback}, port, sink, std::ref(log),
                      {.connectTimeout = 2s, .firstBackoff = 50ms, .longestBackoff = 500ms});
    upstream.start();
    ASSERT_TRUE(runUntil(io, [&] { return sink.bytes().size() >= 100 * packetBytes; }, 30s)) << server->err();
    EXPECT_EQ(upstream.state(), UpstreamState::live);
    for (const auto& chunk : sink.chunks) {
        ASSERT_EQ(chunk->size % packetBytes, 0u);
        ASSERT_EQ(chunk->data()[0], syncByte);
    }

    server->kill(SIGKILL);
    ASSERT_TRUE(runUntil(io, [&] { return log.last(UpstreamState::reconnecting); }, 10s));
    EXPECT_TRUE(upstream.streamStart().snapshot().empty()) << "the old stream's bytes are gone";

    server = startServer(port);
    ASSERT_TRUE(runUntil(io, [&] { return log.last(UpstreamState::live); }, 30s)) << server->err();
    // Live, reconnecting, live; only a first try before the server listened may add a
    // reconnecting before the first live.
    ASSERT_GE(log.states.size(), 3u);
    EXPECT_EQ(std::vector<UpstreamState>(log.states.end() - 3, log.states.end()),
              (std::vector<UpstreamState>{UpstreamState::live, UpstreamState::reconnecting, UpstreamState::live}));

    // A viewer who comes now: the snapshot, then what follows it.
    ASSERT_TRUE(runUntil(io, [&] { return upstream.streamStart().keyFrameKept(); }, 20s));
    const std::vector<Chunk> snapshot = upstream.streamStart().snapshot();
    const std::size_t from = sink.chunks.size();
    ASSERT_TRUE(runUntil(io, [&] { return bytesOf({sink.chunks.begin() + from, sink.chunks.end()}).size() > 200000; },
                         20s));
    TempDir dir;
    const std::string viewer = dir.file("viewer.ts");
    writeFile(viewer, bytesOf(snapshot) + bytesOf({sink.chunks.begin() + from, sink.chunks.end()}));
    const Decoded decoded = decodeFrames(viewer);
    ASSERT_GT(decoded.frames.size(), 10u);
    EXPECT_TRUE(decoded.frames.front().starts_with("1,I")) << decoded.frames.front();
    EXPECT_EQ(decoded.errors, "");

    upstream.stop();
    EXPECT_TRUE(runOutOfWork(io, 10s)) << "the task ended and left no work";
    EXPECT_TRUE(server->waitForErr("Client disconnected: 127.0.0.1:", 10s)) << server->err();
}

// A listener whose accept queue is full: the kernel drops further connects unanswered,
// which only the connect time-out ends.
struct Unanswering {
    explicit Unanswering(const std::string& address, std::uint16_t port) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 0) != 0) return;
        // Backlog 0 takes one connection; it is left unaccepted.
        filler = ::socket(AF_INET, SOCK_STREAM, 0);
        ready = ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Unanswering() {
        ::close(filler);
        ::close(listener);
    }
    int listener = -1;
    int filler = -1;
    bool ready = false;
};

TEST_F(UpstreamTest, AnAddressThatDoesNotAnswerGivesWayToTheNext) {
    Peer peer(io, [](int) { return packets(10); });
    peer.keepOpen = true;
    asio::co_spawn(io, servePeer(&peer), asio::detached);
    Unanswering silent("127.0.0.2", peer.port());
    ASSERT_TRUE(silent.ready);

    Upstream upstream(io.get_executor(), {asio::ip::make_address("127.0.0.2"), loopback}, peer.port(), sink,
                      std::ref(log), {.connectTimeout = 300ms, .firstBackoff = 10s, .longestBackoff = 10s});
    upstream.start();
    // The kernel would retry the unanswered connect for two minutes.
    ASSERT_TRUE(runUntil(io, [&] { return log.last(UpstreamState::live); }, 5s));
    EXPECT_EQ(log.states, std::vector<UpstreamState>{UpstreamState::live});
    ASSERT_TRUE(runUntil(io, [&] { return sink.bytes().size() == 10 * packetBytes; }, 5s));
    EXPECT_EQ(sink.bytes(), packets(10));
    EXPECT_EQ(peer.accepted.size(), 1u);
}

TEST_F(UpstreamTest, BackoffDoublesUpToItsLongestAndStartsAgainAfterData) {
    constexpr auto first = 20ms;
    constexpr auto longest = 640ms;
    constexpr int dataOn = 8;  // the connection that brings bytes
    Peer peer(io, [](int number) { return number == dataOn ? packets(3) : std::string(); });
    asio::co_spawn(io, servePeer(&peer), asio::detached);
    Upstream upstream(io.get_executor(), {loopback}, peer.port(), sink, std::ref(log),
                      {.connectTimeout = 2s, .firstBackoff = first, .longestBackoff = longest});
    upstream.start();
    ASSERT_TRUE(runUntil(io, [&] { return peer.accepted.size() >= dataOn + 1; }, 20s));

    // Waits before connects 2..8: 20, 40, 80, 160, 320, 640, 640 ms; a timer never ends
    // early, so each gap is at least that.
    std::vector<std::chrono::milliseconds> gaps;
    for (std::size_t i = 1; i < peer.accepted.size(); ++i) {
        gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(peer.accepted[i] - peer.accepted[i - 1]));
    }
    auto expected = first;
    for (int i = 0; i + 1 < dataOn; ++i) {
        EXPECT_GE(gaps[i], expected) << "before connect " << i + 2;
        expected = std::min(expected * 2, longest);
    }
    // After the connection that brought bytes the first back-off again, far below the
    // longest one.
    EXPECT_LT(gaps[dataOn - 1], longest / 2);
    EXPECT_EQ(sink.bytes(), packets(3));
    EXPECT_TRUE(std::find(log.states.begin(), log.states.end(), UpstreamState::live) != log.states.end());
    EXPECT_EQ(upstream.state(), UpstreamState::reconnecting);
}

TEST_F(UpstreamTest, MovingEndsTheBackoffAndConnectsOnlyToTheNewAddress) {
    Peer peer(io, [](int) { return packets(5); });
    peer.keepOpen = true;
    asio::co_spawn(io, servePeer(&peer), asio::detached);
    // Nothing listens on 127.0.0.3 at that port: refused, then a back-off longer than
    // the test.
    Upstream upstream(io.get_executor(), {asio::ip::make_address("127.0.0.3")}, peer.port(), sink, std::ref(log),
                      {.connectTimeout = 2s, .firstBackoff = 60s, .longestBackoff = 60s});
    upstream.start();
    ASSERT_TRUE(runUntil(io, [&] { return log.last(UpstreamState::reconnecting); }, 5s));
    EXPECT_TRUE(peer.accepted.empty());

    upstream.moveTo({loopback}, peer.port());
    ASSERT_TRUE(runUntil(io, [&] { return log.last(UpstreamState::live); }, 5s));
    ASSERT_TRUE(runUntil(io, [&] { return sink.bytes() == packets(5); }, 5s));
    EXPECT_EQ(peer.accepted.size(), 1u);
}

TEST_F(UpstreamTest, StopClosesTheConnectionAndEndsTheTask) {
    Peer peer(io, [](int) { return packets(5); });
    peer.keepOpen = true;
    asio::co_spawn(io, servePeer(&peer), asio::detached);
    Upstream upstream(io.get_executor(), {loopback}, peer.port(), sink, std::ref(log));
    upstream.start();
    ASSERT_TRUE(runUntil(io, [&] { return sink.bytes() == packets(5); }, 5s));

    upstream.stop();
    peer.acceptor.close();
    ASSERT_TRUE(runOutOfWork(io, 5s)) << "work left on the loop";
    ASSERT_EQ(peer.open.size(), 1u);
    char byte;
    boost::system::error_code error;
    peer.open[0]->read_some(asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, asio::error::eof);
    EXPECT_EQ(log.states, std::vector<UpstreamState>{UpstreamState::live}) << "no state after the stop";
}

// A camera host of its own: a network namespace at 10.201.0.2, reached over a veth pair
// whose end here can be taken down, as a Wi-Fi drop would.
class CameraHost {
public:
    CameraHost() {
        run("ip netns add " + name_ + " && ip link add kvcam type veth peer name eth0 netns " + name_ +
            " && ip addr add 10.201.0.1/24 dev kvcam && ip link set kvcam up && ip -n " + name_ +
            " link set lo up && ip -n " + name_ + " addr add 10.201.0.2/24 dev eth0 && ip -n " + name_ +
            " link set eth0 up");
    }
    ~CameraHost() {
        run("ip link del kvcam 2>/dev/null; ip netns del " + name_ + " 2>/dev/null; true");
    }
    CameraHost(const CameraHost&) = delete;
    CameraHost& operator=(const CameraHost&) = delete;

    std::unique_ptr<ServerProcess> startServer(std::uint16_t port) const {
        return std::make_unique<ServerProcess>(
            std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", name_, KAVRA_BINARY, "-test", "-port",
                                     std::to_string(port)},
            std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                               {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kavra-test-bus"}});
    }
    void link(bool up) const { run(std::string("ip link set kvcam ") + (up ? "up" : "down")); }

private:
    static void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
    std::string name_ = "kavra-camhost-" + std::to_string(::getpid());
};

TEST_F(UpstreamTest, ACameraWhoseLinkDropsIsLeftAndPlaysAgainWhenItReturns) {
    constexpr std::uint16_t port = 23202;
    CameraHost camera;
    auto server = camera.startServer(port);
    Upstream upstream(io.get_executor(), {asio::ip::make_address("10.201.0.2")}, port, sink, std::ref(log),
                      {.connectTimeout = 2s});
    upstream.start();
    ASSERT_TRUE(runUntil(io, [&] { return upstream.streamStart().keyFrameKept(); }, 30s)) << server->err();

    // The camera gives up on the silent viewer; its reset never crosses the dead link, so
    // the socket here would stay open with nothing coming.
    camera.link(false);
    const auto down = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil(io, [&] { return log.last(UpstreamState::reconnecting); }, 7s));
    std::printf("link down to reconnecting: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - down)
                                           .count()));
    EXPECT_TRUE(upstream.streamStart().snapshot().empty()) << "a viewer who comes now gets no old pictures";
    runUntil(io, [] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(
                                           down + 8s - std::chrono::steady_clock::now()));
    EXPECT_EQ(upstream.state(), UpstreamState::reconnecting);
    EXPECT_TRUE(upstream.streamStart().snapshot().empty());

    camera.link(true);
    const auto up = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil(io, [&] { return log.last(UpstreamState::live); }, 15s)) << server->err();
    std::printf("link up to live: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - up)
                                           .count()));
    EXPECT_TRUE(server->waitForErr("New client:", 5s, 2)) << "a new connection\n" << server->err();

    // A viewer who comes now: the new connection's snapshot, then what follows it.
    ASSERT_TRUE(runUntil(io, [&] { return upstream.streamStart().keyFrameKept(); }, 20s));
    const std::vector<Chunk> snapshot = upstream.streamStart().snapshot();
    const std::size_t from = sink.chunks.size();
    ASSERT_TRUE(runUntil(io, [&] { return bytesOf({sink.chunks.begin() + from, sink.chunks.end()}).size() > 200000; },
                         20s));
    TempDir dir;
    const std::string viewer = dir.file("viewer.ts");
    writeFile(viewer, bytesOf(snapshot) + bytesOf({sink.chunks.begin() + from, sink.chunks.end()}));
    const Decoded decoded = decodeFrames(viewer);
    ASSERT_GT(decoded.frames.size(), 10u);
    EXPECT_TRUE(decoded.frames.front().starts_with("1,I")) << decoded.frames.front();
    EXPECT_EQ(decoded.errors, "");
}

// Rounds that bring no bytes, in a row, are what makes the upstream doubt the camera;
// one that brings bytes starts the count again.
TEST_F(UpstreamTest, SaysTheCameraIsUnreachableAfterFailuresInARow) {
    const struct {
        const char* what;
        bool bytes;  // each connection brings some
        bool told;
    } cases[] = {
        {"closed at once", false, true},
        {"serves, then closes", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context loop;
        CollectingSink packetsIn;
        Peer peer(loop, [&](int) { return c.bytes ? packets(2) : std::string(); });
        asio::co_spawn(loop, servePeer(&peer), asio::detached);
        Upstream upstream(loop.get_executor(), {loopback}, peer.port(), packetsIn, nullptr,
                          {.connectTimeout = 2s, .firstBackoff = 10ms, .longestBackoff = 20ms,
                           .failuresBeforeDoubt = 2});
        int told = 0;
        std::size_t toldAt = 0;
        upstream.onUnreachable([&] {
            if (++told == 1) toldAt = peer.accepted.size();
        });
        upstream.start();
        ASSERT_TRUE(runUntil(loop, [&] { return peer.accepted.size() >= 6; }, 10s));
        upstream.stop();
        if (c.told) {
            EXPECT_EQ(toldAt, 2u) << "told after the second failure";
            EXPECT_GE(told, 2) << "and again after as many more";
        } else {
            EXPECT_EQ(told, 0);
        }
    }
}

}  // namespace
}  // namespace kavra::view::testing
