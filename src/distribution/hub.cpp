/*
 * Runs one loop that takes chunks, arriving clients and departing clients from three channels and
 * applies them one at a time to a table of clients. handleMessages sleeps on a timer until a
 * channel has something, picks one ready channel, and handleOne passes its item to fanOut, enter
 * or remove. The table is a local of that coroutine and items are handled without suspending, so
 * no lock guards it; HubState carries the counts out to whoever supplied it.
 */
#include "distribution/hub.hpp"

#include <array>
#include "base/as_tuple.hpp"
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <random>

#include "base/log.hpp"
#include "distribution/client_table.hpp"

namespace kavra {
namespace {

void fanOut(ClientTable& table, const Chunk& chunk, HubState& state) {
    ++state.chunksFannedOut;
    const auto now = ClientTable::Clock::now();
    for (std::size_t i = 0; i < table.size();) {
        // At the limit of 64, a put that returns 63 keeps the client and one that returns 64 drops
        // it.
        if (table.put(i, chunk, now) >= maxPendingChunks) {
            logLine("Client is not keeping up, dropping", table.at(i).conn->peerAddress());
            std::shared_ptr<client> dropped = table.removeAt(i);
            dropped->ch.close();
            ++state.clientsDropped;
            continue;  // the last client has moved into place i
        }
        ++i;
    }
}

void enter(ClientTable& table, std::shared_ptr<client> c) {
    logLine("New client:", c->conn->peerAddress());
    table.add(std::move(c));
}

void remove(ClientTable& table, const std::shared_ptr<client>& c) {
    logLine("Client disconnected:", c->conn->peerAddress());
    // A client dropped earlier is gone from the table and its queue already closed.
    if (auto removed = table.remove(*c)) removed->ch.close();
}

enum class Input { message, add, rm };

// Takes and handles one item. Kept out of the coroutine: GCC 12 mishandles temporaries
// destroyed inside a switch in a coroutine body.
void handleOne(Input input, ChunkChannel& msgchan, ClientChannel& addchan, ClientChannel& rmchan,
               ClientTable& table, HubState& hub) {
    switch (input) {
        case Input::message: fanOut(table, msgchan.take(), hub); break;
        case Input::add: enter(table, addchan.take()); break;
        case Input::rm: remove(table, rmchan.take()); break;
    }
    hub.clientsTabled = table.size();
}

std::string describeHub(const HubState& hub) {
    return "waiting on msgchan, addchan and rmchan; clients tabled: " + std::to_string(hub.clientsTabled) +
           ", chunks fanned out: " + std::to_string(hub.chunksFannedOut) +
           ", clients dropped: " + std::to_string(hub.clientsDropped);
}

}  // namespace

asio::awaitable<void> handleMessages(ChunkChannel& msgchan, ClientChannel& addchan, ClientChannel& rmchan,
                                     HubState* state, TaskRegistry* tasks) {
    // Used when the caller passes no state, so the counters can be written without a null check.
    // It is declared before `entered`, whose lambda refers to it, and so is destroyed after it.
    HubState ownState;
    HubState& hub = state ? *state : ownState;
    auto entered = enterTask(tasks, "hub", [&hub] { return describeHub(hub); });
    auto executor = co_await asio::this_coro::executor;
    // With its expiry at the end of time the timer does not ring by itself: a wait ends through
    // cancellation, and the loop then looks at all three channels again.
    asio::steady_timer bell(executor, asio::steady_timer::time_point::max());
    msgchan.watchWith(&bell);
    addchan.watchWith(&bell);
    rmchan.watchWith(&bell);

    ClientTable table;
    std::minstd_rand random(static_cast<std::minstd_rand::result_type>(
        std::chrono::steady_clock::now().time_since_epoch().count()));

    for (;;) {
        // Filled from the front: with chunks and removals ready, count is 2 and random() % 2
        // chooses between ready[0] and ready[1].
        std::array<Input, 3> ready;
        std::size_t count = 0;
        if (msgchan.ready()) ready[count++] = Input::message;
        if (addchan.ready()) ready[count++] = Input::add;
        if (rmchan.ready()) ready[count++] = Input::rm;
        if (count == 0) {
            co_await bell.async_wait(asTuple);
            continue;
        }
        // Several ready inputs: each gets the same chance.
        handleOne(ready[count == 1 ? 0 : random() % count], msgchan, addchan, rmchan, table, hub);
    }
}

}  // namespace kavra
