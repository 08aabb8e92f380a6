// The hub: owns every connected client and writes each chunk to each of them.
//
// The road of a chunk (hub.cpp): the source hands it to publish(), which visits every
// client once. A client with nothing waiting gets the chunk written in place, at once;
// when its socket takes only part of it or nothing, the chunk starts the client's
// backlog, and one wait for room in the socket, with the deadline's timer beside it,
// drains the backlog later. While a backlog is waiting, later chunks join it; the 64th
// drops the client from the fan-out. A dropped client goes on writing what it held and
// nothing published after the drop, even once its socket has room again: its stream is
// the fan-out's up to the drop, with no hole, and nothing newer keeps its socket busy.
// It is closed in order once its peer has acknowledged every byte; whatever is still
// unread one write deadline after the drop is discarded with a reset, so that no orphaned
// connection keeps the kernel's send buffer after the hub has let go of it. A failed
// write, or a deadline passed while chunks wait, makes the client leave at once, its
// connection reset likewise.
//
// The hub reads the time only from the clock it is given: each deadline is compared with
// that clock, and a deadline's timer waits out what that clock says is left.
//
// Everything runs on the event loop's thread; no call here resumes a coroutine.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "shared/base/chunk_sink.hpp"
#include "shared/base/clock.hpp"
#include "shared/base/task_registry.hpp"
#include "shared/distribution/client_table.hpp"

namespace kavra {

class Hub final : public ChunkSink {
public:
    // A client with this many chunks waiting is dropped.
    static constexpr std::int32_t maxPendingChunks = 64;
    static constexpr Clock::duration defaultWriteDeadline = std::chrono::seconds(5);
    // How often a dropped client that has written everything asks whether its peer has
    // taken it: the longest an orderly close waits after the last acknowledgement.
    static constexpr Clock::duration acknowledgementPoll = std::chrono::milliseconds(100);

    // `tasks`, when given, gets an entry for the hub and one for each client it holds.
    // A client with chunks waiting has `writeDeadline` from the moment its backlog starts,
    // and again from each completed write, to write the next one; time in which it had
    // nothing to write does not count. A dropped client has `writeDeadline` from the drop
    // to have its peer take all it was sent. `now` is the hub's clock.
    explicit Hub(TaskRegistry* tasks = nullptr, Clock::duration writeDeadline = defaultWriteDeadline,
                 std::function<Clock::time_point()> now = Clock::now);
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Writes the chunk to every client in the fan-out, or puts it on their backlogs;
    // returns when every client has had it.
    void publish(const Chunk& chunk) override;

    // Takes a new connection into the fan-out: "New client:". The connection gets `first`
    // before any chunk published later: what a viewer that joins a stream midway needs to
    // begin. These chunks go as published ones do: what the socket does not take at once
    // starts the client's backlog, and count there towards the drop.
    // Returns the client for whoever reads its connection (the hub only writes): it is
    // `gone` once the hub has let go of it, and then the hub must not be asked about it.
    std::shared_ptr<Client> join(boost::asio::ip::tcp::socket socket, std::string peerAddress,
                                 std::span<const Chunk> first = {});

    // What the reader of a client's connection may ask, so that its answers and the
    // fan-out's chunks never interleave: `chunk` to this client alone, after all it was
    // given, counted as a published one (nothing once it is out of the fan-out);
    void sendTo(Client& client, const Chunk& chunk);
    // out of the fan-out at once, closed in order once its peer has taken what it holds
    // (its peer said goodbye);
    void finish(Client& client);
    // out at once, its connection reset (its peer has gone).
    void disconnect(Client& client);

    // Called with clientsTabled() each time it has changed, on the loop, from inside the
    // hub's own calls: it may look at the hub but not destroy it or publish to it.
    void onClientCount(std::function<void(std::size_t)> observer) { countObserver_ = std::move(observer); }

    // Clients in the fan-out (not those dropped and still writing what they hold).
    std::size_t clientsTabled() const { return table_.size() - draining_; }
    std::uint64_t chunksFannedOut() const { return chunksFannedOut_; }
    std::uint64_t clientsDropped() const { return clientsDropped_; }
    // Connections it holds open, those dropped and still writing included.
    std::size_t connections() const { return table_.size(); }

private:
    struct RoomHandler;
    struct DeadlineHandler;

    // Writes the chunk to the client in place, or puts it on its backlog; false when the
    // write failed and the client must leave.
    bool offer(ClientEntry& entry, const Chunk& chunk, Clock::time_point now);
    void putOnBacklog(ClientEntry& entry, const Chunk& chunk, Clock::time_point now);
    void startBacklog(ClientEntry& entry, const Chunk& chunk, std::size_t sent);
    void waitForRoom(const ClientEntry& entry);
    void armTimer(const ClientEntry& entry, Clock::duration after);
    void writeBacklog(Client& client);
    void timerFired(Client& client);
    // A dropped client that has written all it held: closed in order once its peer has
    // acknowledged it all, reset at its deadline, asked again in between.
    void closeOnceTaken(Client& client);
    // A client whose last write failed or timed out, or whose peer did not take all it
    // was sent in time, is reset; one whose peer took everything is closed in order.
    enum class Close { orderly, abort };
    // Takes the client out of the table and closes it: "Client disconnected:".
    void leave(Client& client, Close how);
    void closeConnection(Client& client, Close how);
    std::string describe(const Client& client) const;
    void tellCount();

    TaskRegistry* tasks_;
    Clock::duration writeDeadline_;
    std::function<Clock::time_point()> now_;
    ClientTable table_;
    // Clients that a pass removed after a failed write; they are logged and closed once
    // the pass is over, in the order they failed.
    std::vector<std::shared_ptr<Client>> leaving_;
    std::size_t draining_ = 0;
    std::uint64_t chunksFannedOut_ = 0;
    std::uint64_t clientsDropped_ = 0;
    TaskRegistry::Membership dumpEntry_;
    std::function<void(std::size_t)> countObserver_;
    std::size_t countTold_ = 0;
};

}  // namespace kavra
