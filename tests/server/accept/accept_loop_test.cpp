// The accept loop and the hub together on an event loop thread, as in the server, the
// tests handing chunks to the hub on that thread as the source does, and acting as
// viewers over IPv4 and IPv6.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "server/accept/accept_loop.hpp"
#include "shared/distribution/descriptor_reserve.hpp"
#include "shared/distribution/hub.hpp"
#include "shared/distribution/listener.hpp"
#include "support/files.hpp"
#include "support/log_lines.hpp"
#include "support/stderr_capture.hpp"
#include "support/stream_sockets.hpp"

namespace kavra {
namespace {

using namespace std::chrono_literals;
using namespace kavra::testing;

class StreamServer {
public:
    StreamServer() {
        ListenResult listening = openListener(0);
        EXPECT_TRUE(listening.socket) << listening.error.value_or(Error{});
        boost::asio::ip::tcp::acceptor ln(loop);
        ln.assign(listening.protocol, listening.socket.release());
        port = ln.local_endpoint().port();
        boost::asio::co_spawn(loop, acceptLoop(std::move(ln), hub, &tasks), boost::asio::detached);
        thread = std::thread([this] { loop.run(); });
    }

    ~StreamServer() {
        loop.stop();
        thread.join();
    }

    // Runs `step` on the loop's thread and returns what it returns.
    template <class Step>
    auto onLoop(Step step) {
        std::packaged_task<decltype(step())()> task(std::move(step));
        auto result = task.get_future();
        boost::asio::post(loop, std::ref(task));
        return result.get();
    }

    // Hands a chunk to the hub, as the source does, and returns once the hub has taken it.
    void push(const Chunk& chunk) {
        onLoop([&] { hub.publish(chunk); });
    }

    std::size_t tabled() {
        return onLoop([this] { return hub.clientsTabled(); });
    }

    void waitForTabled(std::size_t n) {
        for (int i = 0; i < 500 && tabled() != n; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(tabled(), n);
    }

    // Waits until debug mode's dump shows `text`.
    void waitForDump(const std::string& text) {
        std::string dump;
        for (int i = 0; i < 500; ++i) {
            dump = onLoop([this] { return tasks.dump(); });
            if (dump.find(text) != std::string::npos) return;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no \"" << text << "\" in\n" << dump;
    }

    // Before the loop: the accept loop leaves the registry when the loop destroys it.
    TaskRegistry tasks;
    boost::asio::io_context loop;
    Hub hub;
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
// The child is there, and its pipes open, before the test counts this process's
// descriptors; from then on nothing here opens or closes one until the viewers are in.
class ViewersElsewhere {
public:
    ViewersElsewhere(std::uint16_t port, int count) {
        int go[2];
        int ready[2];
        EXPECT_EQ(::pipe(go), 0);
        EXPECT_EQ(::pipe(ready), 0);
        child_ = ::fork();
        if (child_ == 0) {
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = limit.rlim_max;  // the parent's lowered limit is not the child's business
            ::setrlimit(RLIMIT_NOFILE, &limit);
            char byte = 0;
            if (::read(go[0], &byte, 1) != 1) ::_exit(1);
            for (int i = 0; i < count; ++i) connectTo("127.0.0.1", port);
            [[maybe_unused]] ssize_t ignored = ::write(ready[1], &byte, 1);
            for (;;) ::pause();
        }
        ::close(go[0]);
        ::close(ready[1]);
        go_ = go[1];
        ready_ = ready[0];
    }
    ~ViewersElsewhere() {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
        ::close(go_);
        ::close(ready_);
    }
    ViewersElsewhere(const ViewersElsewhere&) = delete;
    ViewersElsewhere& operator=(const ViewersElsewhere&) = delete;

    // Has the child connect, and returns once all its connections are made.
    void connect() {
        char byte = 1;
        EXPECT_EQ(::write(go_, &byte, 1), 1);
        EXPECT_EQ(::read(ready_, &byte, 1), 1);
    }

private:
    pid_t child_ = -1;
    int go_ = -1;
    int ready_ = -1;
};

// Near its descriptor limit the server leaves connections waiting in the listener's
// queue rather than take the descriptors the rest of the process needs; it says so once,
// and takes them when there is room again.
TEST(AcceptLoop, StopsAcceptingAtTheDescriptorReserve) {
    StreamServer server;
    StderrCapture log;
    ViewersElsewhere viewers(server.port, 120);
    rlimit before{};
    ::getrlimit(RLIMIT_NOFILE, &before);
    // Room for exactly 100 more: the limit bounds the numbers of new descriptors, so one
    // open above it (inherited from whatever started this test) leaves room below it.
    const std::set<int> open = openDescriptors();
    rlimit lowered = before;
    lowered.rlim_cur = 100;
    while (lowered.rlim_cur - static_cast<rlim_t>(std::distance(open.begin(), open.lower_bound(static_cast<int>(lowered.rlim_cur)))) < 100)
        ++lowered.rlim_cur;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    viewers.connect();
    const std::size_t room = 100 - DescriptorReserve::reserve;
    server.waitForTabled(room);
    // At the reserve with the other connections queued, it leaves them there.
    server.waitForDump("pausing at the descriptor reserve on [::]:" + std::to_string(server.port) +
                       "; connections accepted: " + std::to_string(room) + "\n");
    EXPECT_EQ(server.tabled(), room);

    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    server.waitForTabled(120);
    const std::string text = log.text();
    EXPECT_EQ(countOf(text, "Not accepting connections: only the 32 descriptors kept for the stream and the "
                            "announcement are left\n"),
              1)
        << text;
}

}  // namespace
}  // namespace kavra
