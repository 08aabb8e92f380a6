#include "distribution/hub.hpp"

#include <array>
#include "base/as_tuple.hpp"
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <random>
#include <unordered_map>

#include "base/log.hpp"

namespace kavra {
namespace {

using ClientTable = std::unordered_map<const Connection*, std::shared_ptr<client>>;

void fanOut(ClientTable& clients, const Chunk& chunk, HubState& state) {
    ++state.chunksFannedOut;
    for (auto it = clients.begin(); it != clients.end();) {
        std::shared_ptr<client> c = it->second;
        c->ch.put(chunk);
        if (c->pending.fetch_add(1) + 1 >= maxPendingChunks) {
            logLine("Client is not keeping up, dropping", c->conn->peerAddress());
            it = clients.erase(it);
            c->ch.close();
            ++state.clientsDropped;
        } else {
            ++it;
        }
    }
}

void enter(ClientTable& clients, std::shared_ptr<client> c) {
    logLine("New client:", c->conn->peerAddress());
    const Connection* key = c->conn.get();
    clients[key] = std::move(c);
}

void remove(ClientTable& clients, const std::shared_ptr<client>& c) {
    logLine("Client disconnected:", c->conn->peerAddress());
    // A client dropped earlier is gone from the table and its queue already closed.
    if (clients.erase(c->conn.get()) > 0) c->ch.close();
}

enum class Input { message, add, rm };

// Takes and handles one item. Kept out of the coroutine: GCC 12 mishandles temporaries
// destroyed inside a switch in a coroutine body.
void handleOne(Input input, ChunkChannel& msgchan, ClientChannel& addchan, ClientChannel& rmchan,
               ClientTable& clients, HubState& hub) {
    switch (input) {
        case Input::message: fanOut(clients, msgchan.take(), hub); break;
        case Input::add: enter(clients, addchan.take()); break;
        case Input::rm: remove(clients, rmchan.take()); break;
    }
    hub.clientsTabled = clients.size();
}

std::string describeHub(const HubState& hub) {
    return "waiting on msgchan, addchan and rmchan; clients tabled: " + std::to_string(hub.clientsTabled) +
           ", chunks fanned out: " + std::to_string(hub.chunksFannedOut) +
           ", clients dropped: " + std::to_string(hub.clientsDropped);
}

}  // namespace

asio::awaitable<void> handleMessages(ChunkChannel& msgchan, ClientChannel& addchan, ClientChannel& rmchan,
                                     HubState* state, TaskRegistry* tasks) {
    HubState ownState;
    HubState& hub = state ? *state : ownState;
    auto entered = enterTask(tasks, "hub", [&hub] { return describeHub(hub); });
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer bell(executor, asio::steady_timer::time_point::max());
    msgchan.watchWith(&bell);
    addchan.watchWith(&bell);
    rmchan.watchWith(&bell);

    ClientTable clients;
    // Write loops parked on a tabled client's queue are resumed only by the hub; if the
    // loop is torn down (tests do), they are let go with it.
    struct ReleaseParkedReaders {
        ClientTable& clients;
        ~ReleaseParkedReaders() {
            for (auto& entry : clients) entry.second->ch.abandonReader();
        }
    } releaseParkedReaders{clients};
    std::minstd_rand random(static_cast<std::minstd_rand::result_type>(
        std::chrono::steady_clock::now().time_since_epoch().count()));

    for (;;) {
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
        handleOne(ready[count == 1 ? 0 : random() % count], msgchan, addchan, rmchan, clients, hub);
    }
}

}  // namespace kavra
