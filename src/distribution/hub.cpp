#include "distribution/hub.hpp"

#include <array>
#include "base/as_tuple.hpp"
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <random>
#include <unordered_map>
#include <vector>

#include "base/log.hpp"

namespace kavra {
namespace {

// The clients, in a dense array that the fan-out walks, and each one's place in it by
// its connection. Removing a client moves the last one into its place.
struct ClientTable {
    std::vector<std::shared_ptr<client>> clients;
    std::unordered_map<const Connection*, std::size_t> places;

    void add(std::shared_ptr<client> c) {
        auto [place, added] = places.try_emplace(c->conn.get(), clients.size());
        if (added) {
            clients.push_back(std::move(c));
        } else {
            clients[place->second] = std::move(c);
        }
    }

    std::shared_ptr<client> removeAt(std::size_t place) {
        std::shared_ptr<client> removed = std::move(clients[place]);
        places.erase(removed->conn.get());
        if (place + 1 != clients.size()) {
            clients[place] = std::move(clients.back());
            places[clients[place]->conn.get()] = place;
        }
        clients.pop_back();
        return removed;
    }

    // The client tabled under c's connection, if any.
    std::shared_ptr<client> remove(const client& c) {
        auto place = places.find(c.conn.get());
        if (place == places.end()) return nullptr;
        return removeAt(place->second);
    }
};

void fanOut(ClientTable& table, const Chunk& chunk, HubState& state) {
    ++state.chunksFannedOut;
    auto& clients = table.clients;
    for (std::size_t i = 0; i < clients.size();) {
        // With thousands of clients their records are not in the cache, and the pass would
        // wait on memory at every step. Each step therefore asks ahead for the lines that
        // the next two clients' steps touch: two clients ahead, the record's first two
        // lines; one ahead, the connection that the first line points to. (In a function
        // of its own, the compiler finds these hints without effect and drops the call.)
        if (i + 2 < clients.size()) {
            const char* later = reinterpret_cast<const char*>(clients[i + 2].get());
            __builtin_prefetch(later);
            __builtin_prefetch(later + 64);
        }
        if (i + 1 < clients.size()) __builtin_prefetch(clients[i + 1]->conn.get());
        client& c = *clients[i];
        c.ch.put(chunk);
        if (c.addPending() >= maxPendingChunks) {
            logLine("Client is not keeping up, dropping", c.conn->peerAddress());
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
    hub.clientsTabled = table.clients.size();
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

    ClientTable table;
    // Write loops parked on a tabled client's queue are resumed only by the hub; if the
    // loop is torn down (tests do), they are let go with it.
    struct ReleaseParkedReaders {
        ClientTable& table;
        ~ReleaseParkedReaders() {
            for (auto& c : table.clients) c->ch.abandonReader();
        }
    } releaseParkedReaders{table};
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
        handleOne(ready[count == 1 ? 0 : random() % count], msgchan, addchan, rmchan, table, hub);
    }
}

}  // namespace kavra
