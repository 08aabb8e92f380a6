// The source's hand-off: a send goes on only once the receiver has taken its item.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "base/unbuffered_channel.hpp"

namespace kavra {
namespace {

// The items are taken by value, so they live in the coroutine's frame after the caller's list is
// gone; the channel and `sent` are references and must outlive the coroutine. An entry in `sent`
// means that its send has completed.
boost::asio::awaitable<void> sendAll(UnbufferedChannel<int>& channel, std::vector<int> items, std::vector<int>& sent) {
    for (int item : items) {
        co_await channel.send(item);
        sent.push_back(item);
    }
}

TEST(UnbufferedChannel, AnAttachedReceiverTakesEachItemWithinTheSend) {
    boost::asio::io_context loop;
    UnbufferedChannel<int> channel;
    std::vector<int> taken;
    std::vector<int> sent;
    channel.receiveWith([&](int item) {
        // Called before the send completes: nothing is reported sent yet.
        EXPECT_EQ(sent.size(), taken.size());
        // Pushed after the check: at item 2 both vectors hold one entry, then `taken` leads by one
        // until the sender goes on.
        taken.push_back(item);
    });
    boost::asio::co_spawn(loop, sendAll(channel, {1, 2, 3}, sent), boost::asio::detached);
    loop.run();
    EXPECT_EQ(taken, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(sent, taken);
}

TEST(UnbufferedChannel, SendersWaitUntilTakenAndAreTakenInArrivalOrder) {
    boost::asio::io_context loop;
    UnbufferedChannel<int> channel;
    // The expiry is the latest time point, so the timer does not run out by itself during the
    // test.
    boost::asio::steady_timer bell(loop, boost::asio::steady_timer::time_point::max());
    channel.watchWith(&bell);
    std::vector<int> sentA;
    std::vector<int> sentB;
    boost::asio::co_spawn(loop, sendAll(channel, {1, 2}, sentA), boost::asio::detached);
    boost::asio::co_spawn(loop, sendAll(channel, {10}, sentB), boost::asio::detached);
    // Runs both senders up to their first send, where they wait with 1 and 10 on offer.
    loop.poll();
    ASSERT_TRUE(channel.ready());
    EXPECT_TRUE(sentA.empty());
    EXPECT_TRUE(sentB.empty());

    EXPECT_EQ(channel.take(), 1);
    // Lets the first sender go on: it records 1 and offers 2, which queues behind 10.
    loop.poll();
    EXPECT_EQ(sentA, (std::vector<int>{1}));
    EXPECT_EQ(channel.take(), 10);  // it came before the first sender's second item
    EXPECT_EQ(channel.take(), 2);
    EXPECT_FALSE(channel.ready());
    // The senders of 10 and 2 record them only once the loop runs again.
    loop.poll();
    EXPECT_EQ(sentA, (std::vector<int>{1, 2}));
    EXPECT_EQ(sentB, (std::vector<int>{10}));
}

}  // namespace
}  // namespace kavra
