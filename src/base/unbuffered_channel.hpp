// A hand-off in which the sender goes on only once the receiver has taken its item.
//
// A receiver that can take every item at once (the hub) attaches itself with receiveWith:
// each send is then a plain call of it, with no wait and no timer. A receiver that takes
// items in a loop of its own instead gives the channel a bell (a timer parked at
// time_point::max()), waits on it whenever ready() is false, and takes items one by one;
// each sender then waits on a timer of its own until its item is taken. Everything runs
// on the loop's one thread, so checking ready() and then waiting on the bell cannot miss
// a sender.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <deque>
#include <functional>
#include <utility>

#include "base/as_tuple.hpp"

namespace kavra {

template <class T>
class UnbufferedChannel {
public:
    UnbufferedChannel() = default;
    UnbufferedChannel(const UnbufferedChannel&) = delete;
    UnbufferedChannel& operator=(const UnbufferedChannel&) = delete;

    // Every later send hands its item to `receiver` there and then.
    void receiveWith(std::function<void(T)> receiver) { receiver_ = std::move(receiver); }

    // The bell of a receiver that takes items itself, rung whenever a sender arrives.
    void watchWith(boost::asio::steady_timer* bell) { bell_ = bell; }

    // Completes once the receiver has taken the item.
    boost::asio::awaitable<void> send(T item) {
        if (receiver_) {
            receiver_(std::move(item));
            co_return;
        }
        // The executor is fetched on a statement of its own: GCC 12 miscompiles a co_await
        // inside an aggregate initialisation.
        auto executor = co_await boost::asio::this_coro::executor;
        Offer offer{std::move(item), boost::asio::steady_timer(executor, boost::asio::steady_timer::time_point::max())};
        offers_.push_back(&offer);
        if (bell_) bell_->cancel();
        while (!offer.taken) {
            co_await offer.wake.async_wait(asTuple);
        }
    }

    bool ready() const { return !offers_.empty(); }

    // Takes the oldest waiting sender's item and lets that sender go on.
    T take() {
        assert(ready());
        Offer* offer = offers_.front();
        offers_.pop_front();
        T item = std::move(offer->item);
        offer->taken = true;
        offer->wake.cancel();
        return item;
    }

private:
    struct Offer {
        T item;
        boost::asio::steady_timer wake;
        bool taken = false;
    };

    std::function<void(T)> receiver_;
    std::deque<Offer*> offers_;
    boost::asio::steady_timer* bell_ = nullptr;
};

}  // namespace kavra
