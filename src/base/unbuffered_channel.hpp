// A hand-off between tasks of the event loop in which the sender waits until the
// receiver has taken its item. Several senders queue up in arrival order.
//
// The receiver may watch several channels at once: it gives each the same bell (a timer
// parked at time_point::max()) and waits on the bell whenever none of them is ready.
// Everything runs on the loop's one thread, so checking ready() and then waiting on the
// bell cannot miss a sender.
#pragma once

#include "base/as_tuple.hpp"
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cassert>
#include <deque>
#include <utility>

namespace kavra {

template <class T>
class UnbufferedChannel {
public:
    UnbufferedChannel() = default;
    UnbufferedChannel(const UnbufferedChannel&) = delete;
    UnbufferedChannel& operator=(const UnbufferedChannel&) = delete;

    // The receiver's bell, rung whenever a sender arrives.
    void watchWith(asio::steady_timer* bell) { bell_ = bell; }

    // Completes once the receiver has taken the item.
    asio::awaitable<void> send(T item) {
        // The executor is fetched on a statement of its own: GCC 12 miscompiles a co_await
        // inside an aggregate initialisation.
        auto executor = co_await asio::this_coro::executor;
        Offer offer{std::move(item), asio::steady_timer(executor, asio::steady_timer::time_point::max())};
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
        asio::steady_timer wake;
        bool taken = false;
    };

    std::deque<Offer*> offers_;
    asio::steady_timer* bell_ = nullptr;
};

}  // namespace kavra
