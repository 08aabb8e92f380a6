// One connected viewer as the hub keeps it, beside its table entry (client_table.hpp):
// what the usual fan-out step does not need. Only the hub writes to it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "shared/base/clock.hpp"
#include "shared/base/task_registry.hpp"
#include "shared/distribution/backlog.hpp"

namespace kavra {

struct Client {
    Client(boost::asio::ip::tcp::socket connection, std::string peer)
        : socket(std::move(connection)), peerAddress(std::move(peer)) {}

    boost::asio::ip::tcp::socket socket;
    // Fixed at accept; log lines name the client by it.
    const std::string peerAddress;
    // Made the first time the socket refuses part of a chunk, kept from then on.
    std::unique_ptr<Backlog> backlog;
    // Armed while the backlog waits for room, at the entry's deadline, and while a dropped
    // client waits for its peer to take what it was sent, at short steps. It is not
    // disarmed when the backlog empties: it finds nothing to time when it fires.
    std::optional<boost::asio::steady_timer> deadlineTimer;
    // Waits of the timer under way. Arming it again cancels the wait before, whose handler
    // still runs: only the last wait to end acts. A hand count, not a library idiom: the
    // handlers hold the client itself (and find `gone`), so weak_from_this() would add
    // nothing, and the timer is re-armed while waits are under way, which a `||` of one
    // wait cannot express.
    int timerWaits = 0;
    // Where its entry is in the table; kept by the table as entries move.
    std::size_t place = 0;
    // Once its entry is dropped from the fan-out: by then its peer must have taken all it
    // was sent, or the connection is reset.
    Clock::time_point leaveBy;
    // Has left the hub and closed its socket; handlers still queued find it so.
    bool gone = false;
    // Its entry in debug mode's task dump, while it is the hub's.
    TaskRegistry::Membership dumpEntry;
};

}  // namespace kavra
