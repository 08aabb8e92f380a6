// One connected viewer, shared by its connection handler and the hub.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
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
    // Written and closed by the hub alone; read by the write loop alone.
    ChunkQueue ch;
    // Chunks put on ch and not yet written: the hub adds, the write loop subtracts, each
    // by an atomic add whose result it uses. It can be -1 for a moment.
    std::atomic<std::int32_t> pending{0};

    // Writes the queue to the connection until the queue is closed and empty or a write
    // fails; each completed write moves the deadline 5 seconds ahead.
    asio::awaitable<void> writeLinesFrom();
};

}  // namespace kavra
