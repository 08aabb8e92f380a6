// The hub: the one task that owns the table of clients. It fans every chunk out to every
// tabled client (onto its queue, or written in place for a write loop parked on an empty
// queue: client_table.hpp), enters and removes clients, and drops those 64 chunks behind.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>

#include "base/task_registry.hpp"
#include "distribution/channels.hpp"

namespace kavra {

inline constexpr std::int32_t maxPendingChunks = 64;

// What the hub is doing, readable from the loop thread for diagnostics.
struct HubState {
    std::size_t clientsTabled = 0;
    std::uint64_t chunksFannedOut = 0;
    std::uint64_t clientsDropped = 0;
};

asio::awaitable<void> handleMessages(ChunkChannel& msgchan, ClientChannel& addchan, ClientChannel& rmchan,
                                     HubState* state = nullptr, TaskRegistry* tasks = nullptr);

}  // namespace kavra
