// The hub driven through its real channels on a real event loop; clients are records
// whose queues the tests read directly.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <string>
#include <vector>

#include "distribution/hub.hpp"

namespace kavra {
namespace {

// Sends clients and chunks to the hub over its channels and checks which client gets which chunk,
// when a slow client is dropped, and what removal does. The fixture's run() starts the hub and a
// test's script on one loop and keeps the standard error they produce. Scripts send one item at a
// time, so the order of sends fixes the outcome. Once the loop has stopped, tests read the queues,
// pending counts, hub state and log.
Chunk chunkOf(std::size_t size, std::byte fill = std::byte{0}) {
    auto buffer = newVideoBuffer();
    buffer->size = size;
    std::fill(buffer->bytes.begin(), buffer->bytes.begin() + static_cast<std::ptrdiff_t>(size), fill);
    return buffer;
}

class HubTest : public ::testing::Test {
protected:
    // The socket is never opened, so peer is just a label, and two calls with the same peer give
    // two distinct clients.
    std::shared_ptr<client> newClient(const std::string& peer) {
        auto connection = std::make_shared<Connection>(asio::ip::tcp::socket(loop), peer);
        return std::make_shared<client>(connection);
    }

    // Runs the hub and a script of sends; each send returns once the hub has handled it.
    void run(std::function<asio::awaitable<void>()> script) {
        asio::co_spawn(loop, handleMessages(msgchan, addchan, rmchan, &state), asio::detached);
        // Stopping the loop when the script ends makes loop.run() return even while the hub is
        // still waiting for messages.
        asio::co_spawn(loop, script(), [this](std::exception_ptr) { loop.stop(); });
        ::testing::internal::CaptureStderr();
        loop.run();
        log = ::testing::internal::GetCapturedStderr();
    }

    // Drains a client's queue as its write loop would, without writing anywhere.
    static std::vector<Chunk> queued(client& c) {
        // Draining empties the queue, so a second call finds nothing. It leaves pending alone,
        // which is why a test can still check that count afterwards.
        std::vector<Chunk> out;
        while (Chunk chunk = c.ch.take()) out.push_back(chunk);
        return out;
    }

    // A write loop that keeps up: takes the chunk just put and counts it written.
    static asio::awaitable<void> keepUp(client& c, std::size_t& written) {
        if (c.ch.take()) ++written;
        // Call this once after each send: the count goes down even if the queue was empty.
        c.pending.fetch_sub(1);
        co_return;
    }

    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        // The search resumes one character after each match, so overlapping matches would count
        // too.
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    asio::io_context loop;
    ChunkChannel msgchan;
    ClientChannel addchan;
    ClientChannel rmchan;
    HubState state;
    std::string log;
};

TEST_F(HubTest, FansEveryChunkOutToEveryTabledClientOnceAndInOrder) {
    auto a = newClient("10.0.0.1:1000");
    auto b = newClient("10.0.0.2:2000");
    auto late = newClient("10.0.0.3:3000");
    std::vector<Chunk> chunks = {chunkOf(188), chunkOf(0), chunkOf(16384), chunkOf(1)};
    run([&]() -> asio::awaitable<void> {
        co_await msgchan.send(chunkOf(5));  // nobody tabled: taken and discarded
        co_await addchan.send(a);
        co_await addchan.send(b);
        co_await msgchan.send(chunks[0]);
        co_await msgchan.send(chunks[1]);
        co_await addchan.send(late);
        co_await msgchan.send(chunks[2]);
        co_await msgchan.send(chunks[3]);
    });
    EXPECT_EQ(queued(*a), chunks);
    EXPECT_EQ(queued(*b), chunks);
    // This client was added after chunks[0] and chunks[1], so it gets the last two, and its
    // pending count is 2.
    EXPECT_EQ(queued(*late), std::vector<Chunk>(chunks.begin() + 2, chunks.end()));
    // Zero-byte chunks are counted like any other.
    EXPECT_EQ(a->pending.load(), 4);
    EXPECT_EQ(late->pending.load(), 2);
    EXPECT_NE(log.find("New client: 10.0.0.1:1000\n"), std::string::npos) << log;
    EXPECT_EQ(state.clientsTabled, 3u);
}

// With nothing taking its chunks, the stalled client's pending count grows by one per send: 63
// after the loop, 64 with the chunk of size 7. The reader goes back to 0 after each chunk.
TEST_F(HubTest, DropsAClientWhenPendingReaches64AndNotAt63) {
    auto stalled = newClient("10.0.0.1:1000");
    auto reader = newClient("10.0.0.1:1001");
    std::size_t written = 0;
    run([&]() -> asio::awaitable<void> {
        co_await addchan.send(stalled);
        co_await addchan.send(reader);
        for (int i = 0; i < 63; ++i) {
            co_await msgchan.send(chunkOf(0));
            co_await keepUp(*reader, written);
        }
        // Ends the capture begun by run() and checks it. A new one must start, because run()
        // collects a capture at the end; log then holds output from the 64th chunk on.
        EXPECT_EQ(count(::testing::internal::GetCapturedStderr(), "dropping"), 0);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(stalled->ch.closed());
        co_await msgchan.send(chunkOf(7));
        co_await keepUp(*reader, written);
        // Sent after the drop, this chunk must not reach the stalled client, so size 7 stays last
        // in its queue.
        co_await msgchan.send(chunkOf(9));
        co_await keepUp(*reader, written);
    });
    EXPECT_EQ(count(log, "Client is not keeping up, dropping 10.0.0.1:1000\n"), 1) << log;
    EXPECT_TRUE(stalled->ch.closed());
    // The chunk that dropped it is the last one on its queue; the queue is still drained.
    auto rest = queued(*stalled);
    // Stops the test here on a wrong size, so back() is not called on an empty vector.
    ASSERT_EQ(rest.size(), 64u);
    EXPECT_EQ(rest.back()->size, 7u);
    EXPECT_FALSE(reader->ch.closed());
    // 63 in the loop plus the two sent after it.
    EXPECT_EQ(written, 65u);
    EXPECT_EQ(state.clientsTabled, 1u);
}

TEST_F(HubTest, RemovalAfterADropOnlyLogsAndLeavesOthersInPlace) {
    auto dropped = newClient("192.0.2.1:5000");
    auto sameHost = newClient("192.0.2.1:5000");  // same address, another connection
    std::size_t written = 0;
    run([&]() -> asio::awaitable<void> {
        co_await addchan.send(dropped);
        co_await addchan.send(sameHost);
        for (int i = 0; i < 64; ++i) {
            co_await msgchan.send(chunkOf(1));
            co_await keepUp(*sameHost, written);
        }
        // The 64th chunk has already dropped this client, so its removal finds it gone from the
        // table. Matching by address instead would take out sameHost.
        co_await rmchan.send(dropped);
        co_await msgchan.send(chunkOf(2));
        co_await keepUp(*sameHost, written);
    });
    EXPECT_EQ(count(log, "Client is not keeping up, dropping 192.0.2.1:5000\n"), 1) << log;
    EXPECT_EQ(count(log, "Client disconnected: 192.0.2.1:5000\n"), 1) << log;
    EXPECT_EQ(queued(*dropped).size(), 64u);
    EXPECT_FALSE(sameHost->ch.closed());
    // 64 from the loop and one after the removal, which shows sameHost is still served.
    EXPECT_EQ(written, 65u);
}

TEST_F(HubTest, TwoConnectionsFromOneHostAreTwoEntries) {
    auto first = newClient("[2001:db8::1]:7000");
    auto second = newClient("[2001:db8::1]:7000");
    run([&]() -> asio::awaitable<void> {
        co_await addchan.send(first);
        co_await addchan.send(second);
        co_await msgchan.send(chunkOf(3));
        // Here the client is still tabled, so removal closes its queue, with the chunk of size 3
        // left in it. The chunk of size 4 goes to second alone.
        co_await rmchan.send(first);
        co_await msgchan.send(chunkOf(4));
    });
    EXPECT_TRUE(first->ch.closed());
    EXPECT_EQ(queued(*first).size(), 1u);
    EXPECT_FALSE(second->ch.closed());
    EXPECT_EQ(queued(*second).size(), 2u);
    EXPECT_EQ(count(log, "New client: [2001:db8::1]:7000\n"), 2) << log;
}

}  // namespace
}  // namespace kavra
