// Connections on real loopback sockets: the hub, the accept loop and the handlers run on
// an event loop thread as in the server, and the tests act as viewers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "distribution/accept_loop.hpp"
#include "distribution/hub.hpp"
#include "distribution/listener.hpp"

namespace kavra {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> sendChunk(ChunkChannel& msgchan, Chunk chunk, std::promise<void>* taken) {
    co_await msgchan.send(std::move(chunk));
    taken->set_value();
}

class StreamServer {
public:
    StreamServer() {
        ListenResult listening = openListener(0);
        EXPECT_GE(listening.fd, 0) << listening.error;
        sockaddr_in6 address{};
        socklen_t length = sizeof address;
        ::getsockname(listening.fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin6_port);
        asio::ip::tcp::acceptor ln(loop);
        ln.assign(asio::ip::tcp::v6(), listening.fd);
        asio::co_spawn(loop, handleMessages(msgchan, addchan, rmchan, &state), asio::detached);
        asio::co_spawn(loop, acceptLoop(std::move(ln), addchan, rmchan), asio::detached);
        thread = std::thread([this] { loop.run(); });
    }

    ~StreamServer() {
        loop.stop();
        thread.join();
    }

    // Hands a chunk to the hub and waits until the hub has taken it.
    void push(Chunk chunk) {
        std::promise<void> taken;
        auto done = taken.get_future();
        asio::co_spawn(loop, sendChunk(msgchan, std::move(chunk), &taken), asio::detached);
        done.wait();
    }

    std::size_t tabled() {
        std::promise<std::size_t> count;
        asio::post(loop, [&] { count.set_value(state.clientsTabled); });
        return count.get_future().get();
    }

    void waitForTabled(std::size_t n) {
        for (int i = 0; i < 500 && tabled() != n; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(tabled(), n);
    }

    asio::io_context loop;
    ChunkChannel msgchan;
    ClientChannel addchan;
    ClientChannel rmchan;
    HubState state;
    std::uint16_t port = 0;
    std::thread thread;
};

Chunk numberedChunk(std::size_t size, std::uint32_t number) {
    auto buffer = newVideoBuffer();
    buffer->size = size;
    for (std::size_t i = 0; i < size; ++i) buffer->bytes[i] = static_cast<std::byte>((number * 31 + i) & 0xff);
    return buffer;
}

int connectTo(const char* host, std::uint16_t port, int receiveBuffer = 0) {
    sockaddr_storage storage{};
    socklen_t length;
    int family = std::string(host).find(':') != std::string::npos ? AF_INET6 : AF_INET;
    if (family == AF_INET) {
        auto& a = reinterpret_cast<sockaddr_in&>(storage);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, host, &a.sin_addr);
        length = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in6&>(storage);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, host, &a.sin6_addr);
        length = sizeof a;
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until end of stream or until `timeout` passes; returns the bytes and whether the
// server closed the connection.
std::pair<std::string, bool> readAll(int fd, std::chrono::milliseconds timeout) {
    std::string data;
    auto end = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left <= 0ms) return {data, false};
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return {data, true};
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

// Small socket buffers for this private namespace, so that a reader that stops makes the
// server's writes wait after a few chunks rather than after megabytes.
void limitTcpBuffers() {
    for (const char* path : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
        FILE* file = std::fopen(path, "w");
        ASSERT_NE(file, nullptr) << path;
        std::fputs("4096 16384 65536", file);
        std::fclose(file);
    }
}

std::string bytesOf(const Chunk& c) {
    return std::string(reinterpret_cast<const char*>(c->bytes.data()), c->size);
}

TEST(Connection, AStalledReaderIsDroppedWhileAFastOneReceivesEveryByte) {
    limitTcpBuffers();
    StreamServer server;
    int fast = connectTo("127.0.0.1", server.port);
    int stalled = connectTo("::1", server.port, 4096);
    ASSERT_GE(fast, 0);
    ASSERT_GE(stalled, 0);
    server.waitForTabled(2);

    std::string expected;
    std::string received;
    std::thread reader([&] { received = readAll(fast, 20s).first; });
    ::testing::internal::CaptureStderr();
    for (std::uint32_t i = 0; i < 400; ++i) {
        Chunk chunk = numberedChunk(i % 5 == 0 ? 0 : 4096 + i, i);
        expected += bytesOf(chunk);
        server.push(chunk);
        std::this_thread::sleep_for(1ms);
    }
    server.waitForTabled(1);
    ::shutdown(fast, SHUT_RDWR);
    reader.join();
    std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the fast reader's bytes differ";
    EXPECT_NE(log.find("Client is not keeping up, dropping [::1]:"), std::string::npos) << log;
    EXPECT_EQ(log.find("dropping 127.0.0.1"), std::string::npos) << log;
    ::close(fast);
    ::close(stalled);
}

// A reader that pauses fills its socket: the write loop then waits for room with the
// rest queued, and once the reader goes on, the loop drains the queue and takes up
// writing fresh chunks at once again. No byte is lost, repeated or reordered.
TEST(Connection, AReaderThatPausesGetsEveryByteInOrderAfterwards) {
    limitTcpBuffers();
    StreamServer server;
    int viewer = connectTo("127.0.0.1", server.port, 4096);
    ASSERT_GE(viewer, 0);
    server.waitForTabled(1);

    std::string expected;
    std::uint32_t number = 0;
    auto pushSome = [&](int count) {
        for (int i = 0; i < count; ++i, ++number) {
            Chunk chunk = numberedChunk(3000 + number, number);
            expected += bytesOf(chunk);
            server.push(chunk);
        }
    };
    for (int round = 0; round < 3; ++round) {
        pushSome(40);  // more than the socket buffers hold, fewer than 64 chunks
        auto [data, closed] = readAll(viewer, 1500ms);
        ASSERT_FALSE(closed);
        ASSERT_EQ(data.size(), expected.size());
        EXPECT_TRUE(data == expected) << "round " << round;
        expected.clear();
    }
    EXPECT_EQ(server.tabled(), 1u);
    ::close(viewer);
}

TEST(Connection, DeadlineIsAFixedPointThatQueueWaitingCountsAgainst) {
    StreamServer server;
    ::testing::internal::CaptureStderr();
    int idle = connectTo("127.0.0.1", server.port);
    int kept = connectTo("127.0.0.1", server.port);
    server.waitForTabled(2);

    // No chunks for longer than the deadline: both stay open and idle.
    auto [nothing, closedEarly] = readAll(idle, 5500ms);
    EXPECT_EQ(nothing, "");
    EXPECT_FALSE(closedEarly);

    // The first write begins after the deadline: it fails without sending anything.
    server.push(numberedChunk(1000, 1));
    auto [sent, closed] = readAll(idle, 3s);
    EXPECT_EQ(sent, "");
    EXPECT_TRUE(closed);
    auto [sentToKept, keptClosed] = readAll(kept, 1s);
    EXPECT_EQ(sentToKept, "");
    EXPECT_TRUE(keptClosed);
    server.waitForTabled(0);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Client disconnected: 127.0.0.1:"), std::string::npos) << log;
    ::close(idle);
    ::close(kept);
}

TEST(Connection, EmptyChunksKeepAConnectionAliveWithoutSendingAnything) {
    StreamServer server;
    int viewer = connectTo("127.0.0.1", server.port);
    server.waitForTabled(1);
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(2s);
        server.push(numberedChunk(0, 0));
    }
    Chunk real = numberedChunk(300, 9);
    server.push(real);
    auto [data, closed] = readAll(viewer, 500ms);
    EXPECT_EQ(data, bytesOf(real));
    EXPECT_FALSE(closed);
    ::close(viewer);
}

TEST(Connection, AWriteStuckOnAFullSocketFailsWhenTheDeadlinePasses) {
    limitTcpBuffers();
    StreamServer server;
    int sleeper = connectTo("127.0.0.1", server.port, 4096);
    server.waitForTabled(1);
    ::testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    // Far fewer than 64 chunks, but more than the socket buffers hold.
    for (std::uint32_t i = 0; i < 40; ++i) server.push(numberedChunk(16384, i));
    server.waitForTabled(0);
    auto took = std::chrono::steady_clock::now() - start;
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 9s);
    EXPECT_EQ(log.find("dropping"), std::string::npos) << log;
    EXPECT_NE(log.find("Client disconnected: 127.0.0.1:"), std::string::npos) << log;
    auto [data, closed] = readAll(sleeper, 2s);
    EXPECT_GT(data.size(), 0u);
    EXPECT_LT(data.size(), 40u * 16384u);
    EXPECT_TRUE(closed);
    ::close(sleeper);
}

}  // namespace
}  // namespace kavra
