// The hub with real loopback connections: the test thread runs the event loop between
// its own steps and reads as the viewers. Socket buffers are made small where a test
// needs a socket to fill. The hub's clock is the test's: it moves only when a test moves
// it, so a deadline passes exactly when a test says; a deadline's timer still waits in
// real time for what that clock says is left, so tests that need the timer keep the
// deadline short.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "shared/base/task_registry.hpp"
#include "shared/distribution/hub.hpp"
#include "shared/distribution/peer_address.hpp"
#include "support/log_lines.hpp"
#include "support/stderr_capture.hpp"
#include "support/stream_sockets.hpp"

namespace kavra {
namespace {

using namespace std::chrono_literals;
using namespace kavra::testing;

// The smallest buffers the kernel allows: a stalled viewer fills them with a chunk or two.
constexpr int smallBuffer = 4096;

class HubTest : public ::testing::Test {
protected:
    ~HubTest() override {
        hub.reset();
        for (const auto& [fd, peer] : viewers) ::close(fd);
    }

    void start(Clock::duration writeDeadline = Hub::defaultWriteDeadline) {
        hub = std::make_unique<Hub>(&tasks, writeDeadline, [this] {
            ++clockReads;
            return now;
        });
    }

    // A viewer on one end of a loopback connection whose other end joins the hub; small
    // buffers on both ends when asked. With `serverSide`, a second descriptor of the hub's
    // end, for the test to change the socket's options; it keeps the socket open until the
    // test closes it.
    // With `first`, the hub's end joins with those chunks to give first.
    int join(bool smallBuffers = false, int* serverSide = nullptr, std::span<const Chunk> first = {}) {
        const int fd = connectTo("127.0.0.1", acceptor.local_endpoint().port(), smallBuffers ? smallBuffer : 0);
        EXPECT_GE(fd, 0);
        boost::asio::ip::tcp::socket server(loop);
        acceptor.accept(server);
        if (smallBuffers) {
            ::setsockopt(server.native_handle(), SOL_SOCKET, SO_SNDBUF, &smallBuffer, sizeof smallBuffer);
        }
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        viewers[fd] = formatPeerAddress(address);
        if (serverSide) *serverSide = ::dup(server.native_handle());
        if (first.empty()) {
            hub->join(std::move(server), viewers[fd]);
        } else {
            hub->join(std::move(server), viewers[fd], first);
        }
        return fd;
    }

    // Closes a viewer with a reset, so that the next write to it fails at once.
    void reset(int fd) {
        linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
        viewers.erase(fd);
    }

    // Runs the loop while reading from fd until `bytes` have arrived, the server closes
    // or `timeout` passes.
    Received receive(int fd, std::size_t bytes, std::chrono::milliseconds timeout = 5s) {
        Received got;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (got.bytes.size() < bytes && !got.closed && std::chrono::steady_clock::now() < end) {
            loop.poll();
            Received now = readNow(fd);
            got.bytes += now.bytes;
            got.closed = now.closed;
            got.reset = now.reset;
            if (now.bytes.empty()) std::this_thread::sleep_for(1ms);
        }
        return got;
    }

    // Runs the loop, the viewers reading nothing, until `done` holds or `timeout` passes.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (loop.poll(); !done() && std::chrono::steady_clock::now() < end; loop.poll()) {
            std::this_thread::sleep_for(1ms);
        }
        return done();
    }

    // The viewer's chunks waiting on the hub, as debug mode's dump tells them; -1 once it
    // has left.
    int pending(int fd) {
        const std::string dump = tasks.dump();
        const std::string key = "peer " + viewers[fd] + ", pending ";
        const std::size_t at = dump.find(key);
        return at == std::string::npos ? -1 : std::stoi(dump.substr(at + key.size()));
    }

    boost::asio::io_context loop;
    // Keeps poll() from marking the loop stopped whenever nothing is waiting.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(loop);
    boost::asio::ip::tcp::acceptor acceptor{loop, {boost::asio::ip::address_v4::loopback(), 0}};
    TaskRegistry tasks;
    // The hub's clock, far from the steady clock's own time: a reading of that instead
    // would show.
    Clock::time_point now{};
    int clockReads = 0;
    std::unique_ptr<Hub> hub;
    std::map<int, std::string> viewers;  // descriptor -> peer address as the log shows it
};

TEST_F(HubTest, ViewersThatKeepUpGetEveryByteInOrderFromTheirJoin) {
    start();
    StderrCapture log;
    hub->publish(chunkOf(100, 99));  // nobody there: taken and let go
    const int first = join();
    const int second = join();
    int third = -1;
    std::map<int, std::string> expected;
    std::map<int, std::string> received;
    const std::size_t sizes[] = {188, 0, 16384, 1, 1316, 7000};
    for (std::uint32_t n = 0; n < 120; ++n) {
        if (n == 60) third = join();
        Chunk chunk = chunkOf(sizes[n % std::size(sizes)], n);
        hub->publish(chunk);
        for (int fd : {first, second, third}) {
            if (fd < 0) continue;
            expected[fd] += bytesOf(chunk);
            Received now = readNow(fd);  // read as it comes, to keep up
            ASSERT_FALSE(now.closed);
            received[fd] += now.bytes;
        }
    }
    for (auto& [fd, bytes] : expected) {
        received[fd] += receive(fd, bytes.size() - received[fd].size(), 1s).bytes;
        EXPECT_EQ(received[fd].size(), bytes.size()) << viewers[fd];
        EXPECT_TRUE(received[fd] == bytes) << viewers[fd];
    }
    EXPECT_EQ(expected[third].size() * 2, expected[first].size());
    EXPECT_EQ(hub->chunksFannedOut(), 121u);
    EXPECT_EQ(hub->clientsTabled(), 3u);
    const std::string text = log.text();
    EXPECT_EQ(countOf(text, "New client: 127.0.0.1:"), 3) << text;
    EXPECT_EQ(countOf(text, "Client"), 0) << text;
}

// A viewer that pauses fills its socket; the chunks wait on its backlog and, once it
// reads again, arrive in order, and later chunks are written at once again.
TEST_F(HubTest, AViewerThatPausesGetsEveryByteInOrderOnceItReadsAgain) {
    start();
    StderrCapture log;
    const int viewer = join(true);
    std::uint32_t number = 0;
    for (int round = 0; round < 3; ++round) {
        std::string expected;
        for (int i = 0; i < 40; ++i, ++number) {  // more than the buffers hold, fewer than 64
            Chunk chunk = chunkOf(3000 + number, number);
            expected += bytesOf(chunk);
            hub->publish(chunk);
        }
        Received got = receive(viewer, expected.size());
        ASSERT_FALSE(got.closed) << "round " << round;
        ASSERT_EQ(got.bytes.size(), expected.size()) << "round " << round;
        EXPECT_TRUE(got.bytes == expected) << "round " << round;
    }
    EXPECT_EQ(hub->clientsTabled(), 1u);
    EXPECT_EQ(countOf(log.text(), "Client"), 0);
}

// The 64th chunk waiting drops the viewer, not the 63rd; the viewer still receives every
// chunk it held, the 64th last, and is then closed. Another viewer is not held up.
TEST_F(HubTest, AStalledViewerIsDroppedAt64PendingAndStillGetsWhatItHeld) {
    start();
    StderrCapture log;
    const int stalled = join(true);
    const int reader = join();
    std::string expectedStalled;
    std::string expectedReader;
    std::string received;
    std::string dumpBefore;
    for (std::uint32_t n = 0; n < 200 && countOf(log.peek(), "dropping") == 0; ++n) {
        Chunk chunk = chunkOf(16384, n);
        expectedStalled += bytesOf(chunk);
        expectedReader += bytesOf(chunk);
        dumpBefore = tasks.dump();
        hub->publish(chunk);
        received += readNow(reader).bytes;
    }
    ASSERT_EQ(countOf(log.peek(), "Client is not keeping up, dropping " + viewers[stalled] + "\n"), 1)
        << log.peek();
    EXPECT_EQ(countOf(dumpBefore, "peer " + viewers[stalled] + ", pending 63,"), 1) << dumpBefore;
    EXPECT_EQ(hub->clientsTabled(), 1u);
    EXPECT_EQ(hub->clientsDropped(), 1u);

    // Later chunks reach the reader only.
    Chunk after = chunkOf(500, 1000);
    hub->publish(after);
    expectedReader += bytesOf(after);

    Received got = receive(stalled, expectedStalled.size() + 1);
    EXPECT_TRUE(got.closed);
    EXPECT_FALSE(got.reset);  // it got everything: an orderly close
    EXPECT_EQ(got.bytes.size(), expectedStalled.size());
    EXPECT_TRUE(got.bytes == expectedStalled) << "the stalled viewer's bytes differ";
    received += receive(reader, expectedReader.size() - received.size()).bytes;
    EXPECT_TRUE(received == expectedReader) << "the reader's bytes differ";

    const std::string text = log.text();
    EXPECT_EQ(countOf(text, "Client disconnected: " + viewers[stalled] + "\n"), 1) << text;
    EXPECT_LT(text.find("dropping"), text.find("Client disconnected:")) << text;
    EXPECT_EQ(countOf(text, viewers[reader]), 1) << text;  // its "New client:" line alone
}

// A dropped viewer's socket takes all the chunks it held at once, as a send buffer that the
// kernel has grown does, on loopback and on a LAN: the hub has written everything, but the
// peer has not taken it. The hub then closes the connection in order only once the peer
// has acknowledged every byte, within one write deadline of the drop; otherwise it resets
// it, and the kernel keeps nothing for a connection that nobody holds any more.
TEST_F(HubTest, ADroppedViewerIsClosedInOrderOnlyOnceItsPeerHasTakenEverything) {
    enum class Reads { everything, half, nothing, resetsItsEnd };
    struct Case {
        const char* name;
        Reads reads;  // after the drop, before the deadline
    };
    for (const Case& c : {Case{"reads everything", Reads::everything}, Case{"reads half", Reads::half},
                          Case{"never reads", Reads::nothing}, Case{"resets its end", Reads::resetsItsEnd}}) {
        SCOPED_TRACE(c.name);
        start();
        StderrCapture log;
        int serverSide = -1;
        const int viewer = join(true, &serverSide);
        const std::string peer = viewers[viewer];
        std::string expected;
        for (std::uint32_t n = 0; n < 200 && countOf(log.peek(), "dropping") == 0; ++n) {
            Chunk chunk = chunkOf(1316, n);
            expected += bytesOf(chunk);
            hub->publish(chunk);
        }
        ASSERT_EQ(countOf(log.peek(), "Client is not keeping up, dropping " + peer + "\n"), 1) << log.peek();
        const int bigger = 1 << 20;
        ::setsockopt(serverSide, SOL_SOCKET, SO_SNDBUF, &bigger, sizeof bigger);
        ::close(serverSide);
        ASSERT_TRUE(runUntil([&] { return pending(viewer) <= 0; })) << tasks.dump();
        EXPECT_EQ(hub->connections(), 1u);  // written, but not taken

        std::string received;
        const auto readSome = [&] {
            char bytes[2048];
            const ssize_t n = ::recv(viewer, bytes, sizeof bytes, MSG_DONTWAIT);
            if (n > 0) received.append(bytes, static_cast<std::size_t>(n));
            loop.poll();
        };
        // A slow reader: a little at a time, while the hub's clock moves on, short of the deadline.
        if (c.reads == Reads::everything) {
            for (int step = 0; step < 10000 && hub->connections() == 1; ++step) {
                readSome();
                if (step % 10 == 0) now += 10ms;
                std::this_thread::sleep_for(100us);
            }
            ASSERT_EQ(hub->connections(), 0u);
            ASSERT_LT(now, Clock::time_point{} + Hub::defaultWriteDeadline);
        }
        if (c.reads == Reads::half) {
            while (received.size() < expected.size() / 2) readSome();
        }
        if (c.reads == Reads::resetsItsEnd) {
            reset(viewer);
            ASSERT_TRUE(runUntil([&] { return hub->connections() == 0; }));  // at once, clock unmoved
        } else {
            now += Hub::defaultWriteDeadline;
            ASSERT_TRUE(runUntil([&] { return hub->connections() == 0; }));
            Received rest = readFor(viewer, 1s);
            received += rest.bytes;
            EXPECT_TRUE(rest.closed);
            if (c.reads == Reads::everything) {
                EXPECT_FALSE(rest.reset);
                EXPECT_EQ(received.size(), expected.size());
                EXPECT_TRUE(received == expected) << "the bytes differ";
            } else {
                EXPECT_TRUE(rest.reset);
                EXPECT_LT(received.size(), expected.size());
                EXPECT_TRUE(expected.starts_with(received)) << "the bytes differ";
            }
        }
        const std::string text = log.text();
        EXPECT_EQ(countOf(text, "Client disconnected: " + peer + "\n"), 1) << text;
        EXPECT_LT(text.find("dropping"), text.find("Client disconnected:")) << text;
        hub.reset();
        if (viewers.count(viewer)) {
            ::close(viewer);
            viewers.erase(viewer);
        }
    }
}

// A dropped viewer's stream ends where it was dropped. Chunks published after the drop
// reach the others only: not while its backlog is still being written, and not once
// its socket has taken the backlog and has room again while the hub waits for its peer
// to take it, however many more come then. A viewer that reads it all gets the stream up
// to its drop without a hole, and then an orderly close.
TEST_F(HubTest, ADroppedViewerGetsNothingPublishedAfterItsDrop) {
    start();
    StderrCapture log;
    int serverSide = -1;
    const int dropped = join(true, &serverSide);
    const int reader = join();
    const std::string peer = viewers[dropped];
    std::string expected;
    std::string expectedReader;
    std::string readerGot;
    std::uint32_t number = 0;
    for (; number < 200 && countOf(log.peek(), "dropping") == 0; ++number) {
        Chunk chunk = chunkOf(1316, number);
        expected += bytesOf(chunk);
        expectedReader += bytesOf(chunk);
        hub->publish(chunk);
        readerGot += readNow(reader).bytes;
    }
    ASSERT_EQ(countOf(log.peek(), "Client is not keeping up, dropping " + peer + "\n"), 1) << log.peek();
    const auto publish = [&] {
        Chunk chunk = chunkOf(1316, number++);
        expectedReader += bytesOf(chunk);
        hub->publish(chunk);
        readerGot += readNow(reader).bytes;
    };
    // While its backlog waits.
    for (int i = 0; i < 10; ++i) publish();
    // Its socket takes the whole backlog, which its peer has not taken yet: the hub
    // waits for that with room in the socket, and chunks go on coming.
    const int bigger = 1 << 20;
    ::setsockopt(serverSide, SOL_SOCKET, SO_SNDBUF, &bigger, sizeof bigger);
    ::close(serverSide);
    ASSERT_TRUE(runUntil([&] { return pending(dropped) == 0; })) << tasks.dump();
    int publishedWithRoom = 0;
    std::string received;
    for (int step = 0; step < 20000 && hub->connections() == 2; ++step) {
        if (step % 2 == 0) {
            publish();
            publishedWithRoom += hub->connections() == 2 ? 1 : 0;
        }
        char bytes[1024];  // a slow reader: the hub's waits for its peer see new chunks come
        const ssize_t n = ::recv(dropped, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n > 0) received.append(bytes, static_cast<std::size_t>(n));
        loop.poll();
        std::this_thread::sleep_for(100us);
    }
    EXPECT_GT(publishedWithRoom, 10);
    Received rest = readFor(dropped, 2s);
    received += rest.bytes;
    EXPECT_TRUE(rest.closed);
    EXPECT_FALSE(rest.reset);
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the dropped viewer's bytes differ";
    readerGot += receive(reader, expectedReader.size() - readerGot.size()).bytes;
    EXPECT_TRUE(readerGot == expectedReader) << "the reader's bytes differ";
    EXPECT_EQ(countOf(log.text(), "Client disconnected: " + peer + "\n"), 1) << log.text();
}

// A viewer that takes nothing more is reset once the deadline has passed with chunks
// waiting, though nothing happens on its socket: its deadline's timer sees to it, and
// when it fires before the deadline by the hub's clock, it waits again. The viewer is not
// dropped, it has received less than was sent its way, and the kernel keeps nothing for
// it. The deadline counts from when chunks begin to wait, not from the last write before
// a time of nothing to write.
TEST_F(HubTest, AFullSocketPastItsDeadlineIsClosed) {
    start(20ms);
    StderrCapture log;
    const int stalled = join(true);
    hub->publish(chunkOf(10, 0));
    now += 1h;
    for (std::uint32_t n = 1; n <= 10; ++n) hub->publish(chunkOf(16384, n));
    ASSERT_GT(pending(stalled), 0);
    // Nothing but the timer has the hub look at its clock now.
    const int readsBefore = clockReads;
    ASSERT_TRUE(runUntil([&] { return clockReads > readsBefore; }));
    EXPECT_EQ(hub->connections(), 1u);
    now += 20ms;
    ASSERT_TRUE(runUntil([&] { return hub->connections() == 0; }));
    Received got = readFor(stalled, 1s);
    EXPECT_TRUE(got.reset);
    EXPECT_GT(got.bytes.size(), 10u);
    EXPECT_LT(got.bytes.size(), 10u + 10u * 16384u);
    const std::string text = log.text();
    EXPECT_EQ(countOf(text, "Client disconnected: " + viewers[stalled] + "\n"), 1) << text;
    EXPECT_EQ(countOf(text, "dropping"), 0) << text;
}

// Every completed write gives a viewer with chunks waiting the whole deadline again,
// empty chunks included: one that completes a write just before each deadline stays for
// as long as that goes on, and is reset when the deadline is reached with chunks waiting.
TEST_F(HubTest, EachCompletedWriteGivesTheDeadlineAgain) {
    constexpr auto deadline = 20ms;
    start(deadline);
    StderrCapture log;
    const int viewer = join(true);
    std::string expected;
    for (std::uint32_t n = 0; n < 60; ++n) {  // more than the buffers hold, fewer than 64
        Chunk chunk = chunkOf(n % 3 == 0 ? 0 : 3000, n);
        expected += bytesOf(chunk);
        hub->publish(chunk);
    }
    ASSERT_GT(pending(viewer), 0);
    std::string received;
    int rounds = 0;
    for (int waiting = pending(viewer); waiting > 0; waiting = pending(viewer), ++rounds) {
        now += deadline - 1ms;
        // Reads until the hub has completed a write at this time.
        const bool wrote = runUntil([&] {
            received += readNow(viewer).bytes;
            return pending(viewer) != waiting;
        });
        ASSERT_TRUE(wrote) << "round " << rounds;
        ASSERT_GE(pending(viewer), 0) << "round " << rounds << "\n" << log.peek();
    }
    received += receive(viewer, expected.size() - received.size()).bytes;
    EXPECT_TRUE(received == expected);
    EXPECT_GE(rounds, 3);  // several deadlines' worth of time

    for (std::uint32_t n = 0; n < 10; ++n) hub->publish(chunkOf(16384, n));
    ASSERT_GT(pending(viewer), 0);
    now += deadline;
    Received got = receive(viewer, 10u * 16384u + 1u);
    EXPECT_TRUE(got.reset);
    EXPECT_LT(got.bytes.size(), 10u * 16384u);
    const std::string text = log.text();
    EXPECT_EQ(countOf(text, "Client disconnected: " + viewers[viewer] + "\n"), 1) << text;
    EXPECT_EQ(countOf(text, "dropping"), 0) << text;
}

// A pause of the source longer than the deadline costs no viewer: time with nothing to
// write does not count against it.
TEST_F(HubTest, AViewerWithNothingToWriteOutlastsTheDeadline) {
    start();
    StderrCapture log;
    const int idle = join();
    now += 1h;
    Chunk chunk = chunkOf(1000, 1);
    hub->publish(chunk);
    now += 1h;
    hub->publish(chunk);
    Received got = receive(idle, 2000, 1s);
    EXPECT_EQ(got.bytes, bytesOf(chunk) + bytesOf(chunk));
    EXPECT_FALSE(got.closed);
    EXPECT_EQ(hub->clientsTabled(), 1u);
    EXPECT_EQ(countOf(log.text(), "Client disconnected"), 0);
}

// However a viewer goes, it leaves once: one "Client disconnected:" line, one table place.
TEST_F(HubTest, AViewerThatGoesAwayIsRemovedOnce) {
    struct Case {
        const char* name;
        bool stallFirst;  // its socket full and a backlog waiting when it goes
        bool orderly;     // closed with a FIN rather than a reset
    };
    for (const Case& c : {Case{"reset", false, false}, Case{"orderly close", false, true},
                          Case{"reset with a backlog", true, false}, Case{"orderly close with a backlog", true, true}}) {
        SCOPED_TRACE(c.name);
        start();
        StderrCapture log;
        const int leaving = join(c.stallFirst);
        const int staying = join();
        const std::string peer = viewers[leaving];
        if (c.stallFirst) {
            for (std::uint32_t n = 0; n < 5; ++n) hub->publish(chunkOf(16384, n));
        }
        if (c.orderly) {
            ::close(leaving);
            viewers.erase(leaving);
        } else {
            reset(leaving);
        }
        // Passes go on until it has left, and a few more after.
        std::uint32_t n = 0;
        for (int after = 0; after < 10; after += hub->connections() == 1 ? 1 : 0) {
            ASSERT_LT(n, 5000u) << "it never left";
            hub->publish(chunkOf(1316, n++));
            loop.poll();
            readNow(staying);
        }
        const std::string text = log.text();
        EXPECT_EQ(countOf(text, "Client disconnected: " + peer + "\n"), 1) << text;
        EXPECT_EQ(countOf(text, "dropping"), 0) << text;
        EXPECT_EQ(hub->clientsTabled(), 1u);
        EXPECT_FALSE(readNow(staying).closed);
        hub.reset();
        ::close(staying);
        viewers.clear();
    }
}

// Viewers join between chunks and go during the passes, their places taken by others:
// each one still there has exactly the chunks published since it joined, in order.
TEST_F(HubTest, ManyViewersJoiningAndLeavingBetweenAndDuringPasses) {
    start();
    StderrCapture log;
    std::map<int, std::string> expected;
    std::map<int, std::string> received;
    std::vector<std::string> gone;
    std::minstd_rand random(7);
    for (std::uint32_t n = 0; n < 150; ++n) {
        for (unsigned j = random() % 4; j > 0; --j) expected[join()];
        for (unsigned j = random() % 3; j > 0 && !expected.empty(); --j) {
            auto victim = std::next(expected.begin(), static_cast<long>(random() % expected.size()));
            gone.push_back(viewers[victim->first]);
            reset(victim->first);
            received.erase(victim->first);
            expected.erase(victim);
        }
        Chunk chunk = chunkOf(n % 7 == 0 ? 0 : 200 + n, n);
        hub->publish(chunk);
        for (auto& [fd, bytes] : expected) {
            bytes += bytesOf(chunk);
            received[fd] += readNow(fd).bytes;
        }
    }
    EXPECT_EQ(hub->clientsTabled(), expected.size());
    for (auto& [fd, bytes] : expected) {
        received[fd] += receive(fd, bytes.size() - received[fd].size(), 1s).bytes;
        EXPECT_TRUE(received[fd] == bytes) << viewers[fd];
    }
    const std::string text = log.text();
    for (const std::string& peer : gone) EXPECT_EQ(countOf(text, "Client disconnected: " + peer + "\n"), 1) << peer;
    EXPECT_EQ(countOf(text, "Client disconnected:"), static_cast<int>(gone.size()));
    EXPECT_EQ(countOf(text, "dropping"), 0);
}

// A viewer that joins with chunks to give first gets them before every chunk published
// after its join, whether its socket takes them at once or they wait on its backlog; and
// they count towards the drop like any other chunk.
TEST_F(HubTest, AViewerJoiningWithFirstChunksGetsThemBeforeTheFanOut) {
    struct Case {
        const char* name;
        std::uint32_t firstChunks;
        std::size_t firstSize;
        bool smallBuffers;
        bool dropped;  // by the first chunks alone
    };
    for (const Case& c : {Case{"taken at once", 3, 1316, false, false},
                          Case{"on the backlog", 20, 16384, true, false},
                          Case{"more than the backlog holds", 70, 16384, true, true}}) {
        SCOPED_TRACE(c.name);
        start();
        StderrCapture log;
        const int before = join();
        std::vector<Chunk> first;
        std::string expected;
        for (std::uint32_t n = 0; n < c.firstChunks; ++n) {
            first.push_back(chunkOf(c.firstSize, 1000 + n));
            expected += bytesOf(first.back());
        }
        const int viewer = join(c.smallBuffers, nullptr, first);
        std::string expectedBefore;
        for (std::uint32_t n = 0; n < 5; ++n) {
            Chunk chunk = chunkOf(700 + n, n);
            hub->publish(chunk);
            if (!c.dropped) expected += bytesOf(chunk);
            expectedBefore += bytesOf(chunk);
        }
        // The earlier viewer got the published chunks alone.
        EXPECT_TRUE(receive(before, expectedBefore.size()).bytes == expectedBefore);
        Received got = receive(viewer, expected.size() + 1, c.dropped ? 5s : 1s);
        if (c.dropped) {
            // Those it held when the 64th waited: at least 64, and the rest were let go.
            EXPECT_GE(got.bytes.size(), 64 * c.firstSize);
            EXPECT_LT(got.bytes.size(), expected.size());
            expected.resize(got.bytes.size());
        }
        EXPECT_EQ(got.bytes.size(), expected.size());
        EXPECT_TRUE(got.bytes == expected) << "the joining viewer's bytes differ";
        EXPECT_EQ(got.closed, c.dropped);
        EXPECT_EQ(hub->clientsTabled(), c.dropped ? 1u : 2u);
        const std::string text = log.text();
        EXPECT_EQ(countOf(text, "Client is not keeping up, dropping " + viewers[viewer] + "\n"), c.dropped ? 1 : 0)
            << text;
        hub.reset();
        for (const auto& [fd, peer] : viewers) ::close(fd);
        viewers.clear();
    }
}

// The owner hears the number of viewers in the fan-out each time it changes: joins,
// drops and departures alike, once each.
TEST_F(HubTest, TheOwnerHearsTheCountOfViewersAsTheyComeAndGo) {
    start();
    StderrCapture log;
    std::vector<std::size_t> heard;
    hub->onClientCount([&](std::size_t count) { heard.push_back(count); });
    const int first = join();
    join(true);  // stops reading: dropped
    join();
    EXPECT_EQ(heard, (std::vector<std::size_t>{1, 2, 3}));
    for (std::uint32_t n = 0; n < 200 && countOf(log.peek(), "dropping") == 0; ++n) {
        hub->publish(chunkOf(16384, n));
        readNow(first);
    }
    EXPECT_EQ(heard.back(), 2u);  // the stalled one dropped
    reset(first);
    ASSERT_TRUE(runUntil([&] {
        hub->publish(chunkOf(100, 1));
        return hub->clientsTabled() == 1;
    }));
    EXPECT_EQ(heard, (std::vector<std::size_t>{1, 2, 3, 2, 1}));
}

// Debug mode's dump holds one entry per connection, as long as the hub holds it, with
// the time its deadline leaves by the hub's clock.
TEST_F(HubTest, TheDumpHasAnEntryPerConnection) {
    start();
    StderrCapture log;
    const int idle = join();
    const int stalled = join(true);
    for (std::uint32_t n = 0; n < 6; ++n) hub->publish(chunkOf(16384, n));
    readNow(idle);
    now += 1200ms;
    const int waiting = pending(stalled);
    ASSERT_GT(waiting, 0);
    const std::string dump = tasks.dump();
    EXPECT_EQ(countOf(dump, "[connection handler]:"), 2) << dump;
    EXPECT_EQ(countOf(dump, "[hub]:"), 1) << dump;
    EXPECT_EQ(countOf(dump, "waiting for the next chunk; peer " + viewers[idle] + ", pending 0, chunks queued 0, "
                            "deadline in 5000 ms\n"),
              1)
        << dump;
    EXPECT_EQ(countOf(dump, "writing a chunk, waiting for room in the socket; peer " + viewers[stalled] + ", pending " +
                                std::to_string(waiting) + ", chunks queued " + std::to_string(waiting - 1) +
                                ", deadline in 3800 ms\n"),
              1)
        << dump;
    reset(stalled);
    ASSERT_TRUE(runUntil([&] { return hub->connections() == 1; }));
    EXPECT_EQ(countOf(tasks.dump(), "[connection handler]:"), 1);
}

}  // namespace
}  // namespace kavra
