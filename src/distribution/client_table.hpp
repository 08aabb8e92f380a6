// The hub's table of clients, laid out for the fan-out, which visits every client for
// every chunk and makes a system call for nearly every one. After a system call the
// processor has often lost its address translations (with page-table isolation, every
// call drops them), so a visit costs by the number of distinct pages it touches, more
// than by the bytes. The table keeps what the usual visit needs in one dense array of
// 32-byte entries: the usual visit touches its entry and the chunk, and no client
// record, queue or connection; the pass reads the clock once for all of them.
//
// The usual visit is a write in place. A write loop parked on its empty queue has
// nothing to do but write the next chunk as soon as it comes, under its deadline. While
// it stays parked, its socket and its deadline are lent to its entry: the hub writes each
// chunk there and then, moves the deadline on as the loop would, and leaves the loop
// parked. When a chunk cannot be written whole at once (the socket is full, the write
// failed, or the deadline has passed), the entry gives the socket and the deadline back
// and resumes the loop with that chunk in hand; chunks then go on the queue until the
// loop has caught up and parks again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/chunk.hpp"
#include "distribution/client.hpp"

namespace kavra {

struct ClientEntry {
    std::shared_ptr<client> record;
    // While record's write loop is parked on its empty queue: its socket, lent for
    // in-place writes; -1 otherwise.
    int lentFd = -1;
    // While the socket is lent: the loop's write deadline.
    Connection::Clock::time_point lentDeadline{};
};

class ClientTable {
public:
    using Clock = Connection::Clock;

    ClientTable() = default;
    ClientTable(const ClientTable&) = delete;
    ClientTable& operator=(const ClientTable&) = delete;
    // Write loops parked on a tabled client's queue are resumed only by the hub; when the
    // event loop is torn down (tests do), they are let go with the table.
    ~ClientTable();

    std::size_t size() const { return entries_.size(); }
    const client& at(std::size_t place) const { return *entries_[place].record; }

    // Enters c; a record of a connection tabled already takes the other's place.
    void add(std::shared_ptr<client> c);
    // Takes the client at place out of the table; the last client moves into its place.
    std::shared_ptr<client> removeAt(std::size_t place);
    // Takes the client tabled under c's connection out of the table; null if there is none.
    std::shared_ptr<client> remove(const client& c);

    // Hands the chunk to the client at place: written in place if its write loop is
    // parked, else put on its queue. Returns the client's count of pending chunks after.
    // `now` is the time of the pass, for the deadlines of in-place writes.
    std::int32_t put(std::size_t place, const Chunk& chunk, Clock::time_point now) {
        ClientEntry& entry = entries_[place];
        if (entry.lentFd < 0 && !lend(entry)) return putOnQueue(entry, chunk);
        std::size_t sent = 0;
        const int error =
            Connection::writeNow(entry.lentFd, entry.lentDeadline, now, chunk->bytes.data(), chunk->size, sent);
        if (error == 0) {
            entry.lentDeadline = now + writeDeadline;
            return 0;
        }
        return handBack(entry, chunk, sent, error);
    }

private:
    // Borrows the socket and the deadline of entry's write loop if it is parked.
    static bool lend(ClientEntry& entry);
    // Gives a lent socket and deadline back to the write loop.
    static void giveBack(ClientEntry& entry);
    static std::int32_t putOnQueue(ClientEntry& entry, const Chunk& chunk);
    // Gives back, and resumes the write loop with the chunk in hand.
    static std::int32_t handBack(ClientEntry& entry, const Chunk& chunk, std::size_t sent, int error);
    // Points the record of a lent entry at the entry's deadline, after the entry moved.
    static void follow(ClientEntry& entry);

    std::vector<ClientEntry> entries_;
    std::unordered_map<const Connection*, std::size_t> places_;
};

}  // namespace kavra
