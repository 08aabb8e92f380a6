// The accept loop and the hub together on an event loop thread, as in the server, with
// the source's hand-off in front of the hub; the tests act as viewers over IPv4 and IPv6.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <csignal>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/unbuffered_channel.hpp"
#include "distribution/accept_loop.hpp"
#include "distribution/descriptor_reserve.hpp"
#include "distribution/hub.hpp"
#include "distribution/listener.hpp"
#include "support/files.hpp"
#include "support/log_lines.hpp"
#include "support/stderr_capture.hpp"
#include "support/stream_sockets.hpp"

namespace kavra {
namespace {

using namespace std::chrono_literals;
using namespace kavra::testing;

boost::asio::awaitable<void> sendChunk(UnbufferedChannel<Chunk>& msgchan, Chunk chunk, std::promise<void>* taken) {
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
        boost::asio::ip::tcp::acceptor ln(loop);
        ln.assign(boost::asio::ip::tcp::v6(), listening.fd);
        msgchan.receiveWith([this](Chunk chunk) { hub.publish(chunk); });
        boost::asio::co_spawn(loop, acceptLoop(std::move(ln), hub), boost::asio::detached);
        thread = std::thread([this] { loop.run(); });
    }

    ~StreamServer() {
        loop.stop();
        thread.join();
    }

    // Hands a chunk to the source's hand-off and waits until the hub has taken it.
    void push(Chunk chunk) {
        std::promise<void> taken;
        auto done = taken.get_future();
        boost::asio::co_spawn(loop, sendChunk(msgchan, std::move(chunk), &taken), boost::asio::detached);
        done.wait();
    }

    std::size_t tabled() {
        std::promise<std::size_t> count;
        boost::asio::post(loop, [&] { count.set_value(hub.clientsTabled()); });
        return count.get_future().get();
    }

    void waitForTabled(std::size_t n) {
        for (int i = 0; i < 500 && tabled() != n; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(tabled(), n);
    }

    boost::asio::io_context loop;
    Hub hub;
    UnbufferedChannel<Chunk> msgchan;
    std::uint16_t port = 0;
    std::thread thread;
};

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

TEST(AcceptLoop, AStalledViewerIsDroppedWhileAFastOneReceivesEveryByte) {
    limitTcpBuffers();
    StreamServer server;
    StderrCapture log;
    int fast = connectTo("127.0.0.1", server.port);
    int stalled = connectTo("::1", server.port, 4096);
    ASSERT_GE(fast, 0);
    ASSERT_GE(stalled, 0);
    server.waitForTabled(2);

    std::string expected;
    Received received;
    std::thread reader([&] { received = readFor(fast, 20s); });
    for (std::uint32_t i = 0; i < 400; ++i) {
        Chunk chunk = chunkOf(i % 5 == 0 ? 0 : 4096 + i, i);
        expected += bytesOf(chunk);
        server.push(chunk);
        std::this_thread::sleep_for(1ms);
    }
    server.waitForTabled(1);
    ::shutdown(fast, SHUT_RDWR);
    reader.join();
    const std::string text = log.text();

    EXPECT_EQ(received.bytes.size(), expected.size());
    EXPECT_TRUE(received.bytes == expected) << "the fast reader's bytes differ";
    EXPECT_EQ(countOf(text, "New client: 127.0.0.1:"), 1) << text;
    EXPECT_EQ(countOf(text, "New client: [::1]:"), 1) << text;
    EXPECT_EQ(countOf(text, "Client is not keeping up, dropping [::1]:"), 1) << text;
    EXPECT_EQ(text.find("dropping 127.0.0.1"), std::string::npos) << text;
    ::close(fast);
    ::close(stalled);
}

// Viewers in a child process, so that their descriptors do not count against this one's.
pid_t connectViewersElsewhere(std::uint16_t port, int count) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;  // the parent's lowered limit is not the child's business
        ::setrlimit(RLIMIT_NOFILE, &limit);
        for (int i = 0; i < count; ++i) connectTo("127.0.0.1", port);
        const char done = 1;
        [[maybe_unused]] ssize_t ignored = ::write(ready[1], &done, 1);
        for (;;) ::pause();
    }
    char done = 0;
    ::close(ready[1]);
    EXPECT_EQ(::read(ready[0], &done, 1), 1);
    ::close(ready[0]);
    return child;
}

// Near its descriptor limit the server leaves connections waiting in the listener's
// queue rather than take the descriptors the rest of the process needs; it says so once,
// and takes them when there is room again.
TEST(AcceptLoop, StopsAcceptingAtTheDescriptorReserve) {
    StreamServer server;
    StderrCapture log;
    rlimit before{};
    ::getrlimit(RLIMIT_NOFILE, &before);
    const std::size_t open = openDescriptors().size();
    rlimit lowered = before;
    lowered.rlim_cur = open + 100;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    const pid_t viewers = connectViewersElsewhere(server.port, 120);
    const std::size_t room = 100 - DescriptorReserve::reserve;
    server.waitForTabled(room);
    std::this_thread::sleep_for(300ms);  // a few more checks of the reserve
    EXPECT_EQ(server.tabled(), room);

    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    server.waitForTabled(120);
    ::kill(viewers, SIGKILL);
    ::waitpid(viewers, nullptr, 0);
    const std::string text = log.text();
    EXPECT_EQ(countOf(text, "Not accepting connections: only the 32 descriptors kept for the stream and the "
                            "announcement are left\n"),
              1)
        << text;
}

}  // namespace
}  // namespace kavra
