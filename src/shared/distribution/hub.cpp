#include "shared/distribution/hub.hpp"

#include <algorithm>
#include <sys/socket.h>

#include "shared/base/log.hpp"
#include "shared/distribution/send_queue.hpp"

namespace kavra {

struct Hub::RoomHandler {
    Hub* hub;
    std::shared_ptr<Client> client;

    void operator()(const boost::system::error_code&) const {
        // A failed wait needs nothing of its own: the next send reports the socket's error.
        if (!client->gone) hub->writeBacklog(*client);
    }
};

struct Hub::DeadlineHandler {
    Hub* hub;
    std::shared_ptr<Client> client;

    void operator()(const boost::system::error_code&) const {
        // A wait cancelled by arming the timer again leaves the acting to the new one.
        if (--client->timerWaits == 0 && !client->gone) hub->timerFired(*client);
    }
};

Hub::Hub(TaskRegistry* tasks, Clock::duration writeDeadline, std::function<Clock::time_point()> now)
    : tasks_(tasks), writeDeadline_(writeDeadline), now_(std::move(now)) {
    dumpEntry_ = enterTask(tasks_, "hub", [this] {
        return "taking chunks from the source and connections from the accept loop; clients tabled: " +
               std::to_string(clientsTabled()) + ", chunks fanned out: " + std::to_string(chunksFannedOut_) +
               ", clients dropped: " + std::to_string(clientsDropped_);
    });
}

Hub::~Hub() {
    while (table_.size() > 0) closeConnection(*table_.removeAt(table_.size() - 1), Close::orderly);
}

void Hub::publish(const Chunk& chunk) {
    ++chunksFannedOut_;
    // One clock read for the pass: the deadlines of the backlogs it starts.
    const Clock::time_point now = now_();
    for (std::size_t place = 0; place < table_.size();) {
        if (!offer(table_[place], chunk, now)) {
            leaving_.push_back(table_.removeAt(place));
            continue;  // the last entry has moved into this place
        }
        ++place;
    }
    for (const auto& client : leaving_) {
        logEvent("Client disconnected:", client->peerAddress);
        closeConnection(*client, Close::abort);
    }
    leaving_.clear();
    tellCount();
}

bool Hub::offer(ClientEntry& entry, const Chunk& chunk, Clock::time_point now) {
    // A dropped client's stream ends where it was dropped: a chunk from after that, even
    // once its socket has room again, would follow a hole, which a player shows as garbage.
    if (entry.dropped) return true;
    if (entry.pending != 0) {
        putOnBacklog(entry, chunk, now);
        return true;
    }
    // Nothing waits: time without anything to write does not count against the
    // deadline, so this write cannot be late; it starts the clock only if it waits.
    std::size_t sent = 0;
    const int error = writeStep(entry.fd, chunk->data(), chunk->size, sent);
    if (error == EAGAIN) {
        entry.deadline = now + writeDeadline_;
        startBacklog(entry, chunk, sent);
    }
    return error == 0 || error == EAGAIN;
}

std::shared_ptr<Client> Hub::join(boost::asio::ip::tcp::socket socket, std::string peerAddress,
                                  std::span<const Chunk> first) {
    auto client = std::make_shared<Client>(std::move(socket), std::move(peerAddress));
    logEvent("New client:", client->peerAddress);
    client->dumpEntry =
        enterTask(tasks_, "connection handler", [this, record = client.get()] { return describe(*record); });
    const int fd = client->socket.native_handle();
    table_.add(ClientEntry{client, {}, fd, 0});
    const Clock::time_point now = first.empty() ? Clock::time_point{} : now_();
    for (const Chunk& chunk : first) {
        if (!offer(table_.entryOf(*client), chunk, now)) {
            leave(*client, Close::abort);
            return client;
        }
    }
    tellCount();
    return client;
}

void Hub::sendTo(Client& client, const Chunk& chunk) {
    if (client.gone) return;
    if (!offer(table_.entryOf(client), chunk, now_())) {
        leave(client, Close::abort);
        return;
    }
    tellCount();
}

void Hub::finish(Client& client) {
    if (client.gone) return;
    ClientEntry& entry = table_.entryOf(client);
    if (entry.dropped) return;
    entry.dropped = true;
    client.leaveBy = now_() + writeDeadline_;
    ++draining_;
    if (entry.pending == 0) {
        entry.deadline = client.leaveBy;
        closeOnceTaken(client);
    }
    tellCount();
}

void Hub::disconnect(Client& client) {
    if (!client.gone) leave(client, Close::abort);
}

void Hub::putOnBacklog(ClientEntry& entry, const Chunk& chunk, Clock::time_point now) {
    Client& client = *entry.client;
    client.backlog->push(static_cast<std::size_t>(entry.pending), chunk);
    if (++entry.pending < maxPendingChunks) return;
    logEvent("Client is not keeping up, dropping", client.peerAddress);
    entry.dropped = true;
    client.leaveBy = now + writeDeadline_;
    ++draining_;
    ++clientsDropped_;
}

void Hub::startBacklog(ClientEntry& entry, const Chunk& chunk, std::size_t sent) {
    Client& client = *entry.client;
    if (!client.backlog) client.backlog = std::make_unique<Backlog>();
    client.backlog->push(0, chunk);
    client.backlog->oldestSent() = sent;
    entry.pending = 1;
    waitForRoom(entry);
}

void Hub::waitForRoom(const ClientEntry& entry) {
    entry.client->socket.async_wait(boost::asio::ip::tcp::socket::wait_write, RoomHandler{this, entry.client});
    // What is left by the hub's clock, which the handler asks again when it fires.
    if (entry.client->timerWaits == 0) armTimer(entry, entry.deadline - now_());
}

void Hub::armTimer(const ClientEntry& entry, Clock::duration after) {
    Client& client = *entry.client;
    if (!client.deadlineTimer) client.deadlineTimer.emplace(client.socket.get_executor());
    ++client.timerWaits;
    client.deadlineTimer->expires_after(after);
    client.deadlineTimer->async_wait(DeadlineHandler{this, entry.client});
}

void Hub::writeBacklog(Client& client) {
    ClientEntry& entry = table_.entryOf(client);
    Backlog& backlog = *client.backlog;
    while (entry.pending > 0) {
        const Chunk& chunk = backlog.oldest();
        const Clock::time_point now = now_();
        const int error = now >= entry.deadline
                              ? ETIMEDOUT
                              : writeStep(entry.fd, chunk->data(), chunk->size, backlog.oldestSent());
        if (error == EAGAIN) {
            waitForRoom(entry);
            return;
        }
        if (error != 0) {
            leave(client, Close::abort);
            return;
        }
        backlog.popOldest();
        --entry.pending;
        // A dropped client's writes do not move it past one deadline from the drop.
        entry.deadline = entry.dropped ? client.leaveBy : now + writeDeadline_;
    }
    if (entry.dropped) closeOnceTaken(client);
}

void Hub::timerFired(Client& client) {
    const ClientEntry& entry = table_.entryOf(client);
    if (entry.pending == 0) {
        if (entry.dropped) closeOnceTaken(client);
        return;  // otherwise the backlog emptied in time
    }
    const Clock::duration left = entry.deadline - now_();
    if (left <= Clock::duration::zero()) {
        leave(client, Close::abort);
        return;
    }
    // Writes completed since the timer was armed and moved the deadline on.
    armTimer(entry, left);
}

void Hub::closeOnceTaken(Client& client) {
    const ClientEntry& entry = table_.entryOf(client);
    // A send of nothing fails on a connection that its peer has reset; nothing more will
    // be taken there.
    const std::byte none{};
    std::size_t sent = 0;
    const int error = writeStep(entry.fd, &none, 0, sent);
    if (error != 0 && error != EAGAIN) {
        leave(client, Close::abort);
        return;
    }
    if (unacknowledgedBytes(entry.fd) == 0) {
        leave(client, Close::orderly);
        return;
    }
    const Clock::duration left = entry.deadline - now_();
    if (left <= Clock::duration::zero()) {
        leave(client, Close::abort);
        return;
    }
    armTimer(entry, std::min(left, acknowledgementPoll));
}

void Hub::leave(Client& client, Close how) {
    if (table_.entryOf(client).dropped) --draining_;
    std::shared_ptr<Client> removed = table_.removeAt(client.place);
    logEvent("Client disconnected:", removed->peerAddress);
    closeConnection(*removed, how);
    tellCount();
}

void Hub::closeConnection(Client& client, Close how) {
    client.gone = true;
    client.dumpEntry = {};
    if (how == Close::abort) {
        // What the socket still holds would never be read: a reset lets the kernel free
        // it at once, where an orderly close would keep it until the peer goes away.
        const linger discard{1, 0};
        ::setsockopt(client.socket.native_handle(), SOL_SOCKET, SO_LINGER, &discard, sizeof discard);
    }
    boost::system::error_code ignored;
    client.socket.close(ignored);
    if (client.deadlineTimer) client.deadlineTimer->cancel();
}

std::string Hub::describe(const Client& client) const {
    using namespace std::chrono;
    const ClientEntry& entry = table_.entryOf(client);
    // Outside the hub's own calls, a backlog always has a wait for room under way.
    std::string state = entry.dropped && entry.pending > 0 ? "dropped, writing the chunks it holds"
                        : entry.dropped ? "dropped, waiting for its peer to take what it was sent"
                        : entry.pending > 0 ? "writing a chunk, waiting for room in the socket"
                                            : "waiting for the next chunk";
    // The oldest chunk of a backlog is the one being written. Without one, the next
    // write will have the whole deadline.
    const std::int32_t queued = entry.pending > 0 ? entry.pending - 1 : 0;
    const auto left =
        duration_cast<milliseconds>(entry.pending > 0 || entry.dropped ? entry.deadline - now_() : writeDeadline_)
            .count();
    return state + "; peer " + client.peerAddress + ", pending " + std::to_string(entry.pending) +
           ", chunks queued " + std::to_string(queued) + ", deadline in " + std::to_string(left) + " ms";
}

void Hub::tellCount() {
    if (!countObserver_ || clientsTabled() == countTold_) return;
    countTold_ = clientsTabled();
    countObserver_(countTold_);
}

}  // namespace kavra
