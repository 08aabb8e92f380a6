// The hub's clients in one dense array that the fan-out walks for every chunk. An entry
// holds what the usual step needs (the socket's descriptor, the write deadline, the count
// of chunks waiting, whether it is still in the fan-out), so that step touches the entry
// and the chunk and no client record.
// Entries are in no order: a removal moves the last entry into the gap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "shared/base/clock.hpp"
#include "shared/distribution/client.hpp"
#include "shared/distribution/write_step.hpp"

namespace kavra {

struct ClientEntry {
    std::shared_ptr<Client> client;
    // While chunks wait: the next write must begin, and a waiting write end, before it.
    // Set when the backlog starts, moved on after each completed write.
    Clock::time_point deadline;
    int fd;
    // Chunks on the client's backlog (0: the next chunk is written in place); at most 64.
    std::int16_t pending = 0;
    // Out of the fan-out, 64 chunks behind: it is given nothing published after the drop,
    // writes what it holds and leaves once its peer has taken it all, or at the client's
    // `leaveBy`, one write deadline after the drop, with a reset.
    bool dropped = false;
};

class ClientTable {
public:
    std::size_t size() const { return entries_.size(); }
    ClientEntry& operator[](std::size_t place) { return entries_[place]; }
    ClientEntry& entryOf(const Client& client) { return entries_[client.place]; }
    const ClientEntry& entryOf(const Client& client) const { return entries_[client.place]; }

    void add(ClientEntry entry) {
        entry.client->place = entries_.size();
        entries_.push_back(std::move(entry));
    }

    // Takes the entry at `place` out; the last entry moves into its place.
    std::shared_ptr<Client> removeAt(std::size_t place) {
        std::shared_ptr<Client> removed = std::move(entries_[place].client);
        if (place + 1 != entries_.size()) {
            entries_[place] = std::move(entries_.back());
            entries_[place].client->place = place;
        }
        entries_.pop_back();
        return removed;
    }

private:
    std::vector<ClientEntry> entries_;
};

}  // namespace kavra
