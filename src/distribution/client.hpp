// One connected viewer, shared by its connection handler and the hub.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "distribution/chunk_queue.hpp"
#include "distribution/connection.hpp"

namespace kavra {

inline constexpr auto writeDeadline = std::chrono::seconds(5);

struct client {
    explicit client(std::shared_ptr<Connection> connection) : conn(std::move(connection)) {}

    // The hub's key for this client: connections are compared by identity.
    std::shared_ptr<Connection> conn;
    // Chunks put on ch and not yet written: the hub adds, the write loop subtracts, both
    // on the event loop's thread (so a plain load and store, no locked add); it can be -1
    // for a moment. Other threads only read it.
    std::atomic<std::int32_t> pending{0};
    // Written and closed by the hub alone; read by the write loop alone.
    ChunkQueue ch;
    // While the write loop is parked with its socket lent to the hub's table for in-place
    // writes (client_table.hpp), its deadline lives in the table's entry, here. Set and
    // cleared by the table.
    const Connection::Clock::time_point* lentDeadline = nullptr;

    // Counts a chunk put on ch; returns the new count.
    std::int32_t addPending() {
        const std::int32_t now = pending.load(std::memory_order_relaxed) + 1;
        pending.store(now, std::memory_order_relaxed);
        return now;
    }

    // The connection's write deadline, wherever it is kept at the moment.
    Connection::Clock::time_point deadline() const { return lentDeadline ? *lentDeadline : conn->deadline(); }

    // Writes the queue to the connection until the queue is closed and empty or a write
    // fails; each completed write moves the deadline 5 seconds ahead.
    asio::awaitable<void> writeLinesFrom();

    // Resumes the write loop, parked on its empty queue, with a chunk that an in-place
    // write could not finish at once: what was sent of it and why it stopped (as
    // writeNow returns it). The loop goes on with that chunk as its own write.
    void resumeWith(const Chunk& chunk, std::size_t sent, int error);

private:
    // Writes the chunk if the socket takes it whole at once; else keeps it in hand with
    // what was sent and why it stopped, and returns false.
    bool writeChunk(const Chunk& chunk);
    // Writes queued chunks for as long as the socket takes each whole at once. Returns
    // true with the queue empty, or false with the chunk that stopped it in hand.
    bool writeQueued();
    void completeWrite();

    // The write loop's chunk in hand: one the socket could not take whole at once, or
    // whose write failed, with what was sent of it and why it stopped.
    Chunk inHand_;
    std::size_t inHandSent_ = 0;
    int inHandError_ = 0;  // as writeNow returns it
};

}  // namespace kavra
