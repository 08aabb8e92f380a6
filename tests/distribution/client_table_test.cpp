// The hub's table with real write loops parked on their queues and real loopback
// sockets: in-place writes, and the lent deadlines that records point at while their
// entries move.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <vector>

#include "distribution/client_table.hpp"

namespace kavra {
namespace {

using namespace std::chrono_literals;
using Clock = Connection::Clock;

class ClientTableTest : public ::testing::Test {
protected:
    // A record on one end of a loopback connection, its write loop parked on the empty
    // queue; the test keeps the other end.
    std::shared_ptr<client> parkedClient(Clock::time_point deadline) {
        asio::ip::tcp::socket server(loop);
        viewers.emplace_back(loop);
        viewers.back().connect(acceptor.local_endpoint());
        acceptor.accept(server);
        auto record = std::make_shared<client>(std::make_shared<Connection>(std::move(server), "viewer"));
        record->conn->setDeadline(deadline);
        asio::co_spawn(loop, record->writeLinesFrom(), asio::detached);
        loop.poll();
        EXPECT_TRUE(record->ch.readerParked());
        return record;
    }

    std::size_t received(std::size_t viewer) { return viewers[viewer].available(); }

    asio::io_context loop;
    asio::ip::tcp::acceptor acceptor{loop, {asio::ip::address_v4::loopback(), 0}};
    std::vector<asio::ip::tcp::socket> viewers;
};

Chunk chunkOf(std::size_t size) {
    auto buffer = newVideoBuffer();
    buffer->size = size;
    return buffer;
}

TEST_F(ClientTableTest, WritesInPlaceAndLentDeadlinesFollowEntriesAsTheyMove) {
    const Clock::time_point registered = Clock::now() + 1s;
    std::vector<std::shared_ptr<client>> records;
    {
        ClientTable table;
        const Chunk chunk = chunkOf(1000);
        Clock::time_point now = Clock::now();
        // Each put writes in place and lends the deadline; each add may move every entry.
        for (int i = 0; i < 9; ++i) {
            records.push_back(parkedClient(registered));
            table.add(records.back());
            for (std::size_t place = 0; place < table.size(); ++place) {
                EXPECT_EQ(table.put(place, chunk, now), 0);
            }
            for (auto& record : records) EXPECT_EQ(record->deadline(), now + writeDeadline);
            now += 1ms;
        }
        while (loop.poll() > 0) {
        }
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(received(i), (records.size() - i) * 1000) << "viewer " << i;
            EXPECT_TRUE(records[i]->ch.readerParked());
            EXPECT_EQ(records[i]->pending.load(), 0);
        }

        // Removing the first moves the last into its place; the removed one has its
        // deadline back on its connection.
        const Clock::time_point lent = records[0]->deadline();
        table.removeAt(0);
        EXPECT_EQ(records[0]->lentDeadline, nullptr);
        EXPECT_EQ(records[0]->conn->deadline(), lent);
        EXPECT_EQ(&table.at(0), records.back().get());
        EXPECT_EQ(table.put(0, chunk, now), 0);
        EXPECT_EQ(records.back()->deadline(), now + writeDeadline);

        // Past the deadline, the write fails without sending; the loop is resumed with
        // it, ends, and counts it pending.
        EXPECT_EQ(table.put(1, chunk, now + 1h), 1);
        EXPECT_EQ(table.at(1).lentDeadline, nullptr);
        EXPECT_FALSE(table.at(1).ch.readerParked());
    }
    // The table is gone: no record points into it.
    for (auto& record : records) EXPECT_EQ(record->lentDeadline, nullptr);
}

}  // namespace
}  // namespace kavra
