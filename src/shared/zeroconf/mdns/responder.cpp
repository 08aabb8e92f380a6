/*
 * Sets up the state that the responder's tasks share, spawns them on the loop, and ends them on
 * request. Starting runs in a fixed order: check the description, open sockets, join groups, read
 * addresses, spawn. The spawns come last, so an error return leaves no task running. Stopping sets
 * a flag, then wakes the waiting tasks by closing sockets and cancelling timers.
 */
#include "shared/zeroconf/mdns/responder.hpp"

#include "shared/base/error_text.hpp"
#include "shared/zeroconf/mdns/address_refresh.hpp"
#include "shared/zeroconf/mdns/announcement_schedule.hpp"
#include "shared/zeroconf/mdns/query_replies.hpp"
#include "shared/zeroconf/mdns/responder_state.hpp"
#include "shared/zeroconf/mdns/mdns_sockets.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <memory>

namespace kavra::mdns {

std::optional<Error> startResponder(boost::asio::io_context& loop, const ServiceDescription& given, TaskRegistry* tasks,
                                    ResponderHandle* started) {
    ServiceDescription d = given;
    if (d.instance.empty()) return Error{"Missing service instance name"};
    if (d.serviceType.empty()) return Error{"Missing service name"};
    if (d.host.empty()) return Error{"Missing host name"};
    if (d.domain.empty()) d.domain = "local";
    if (d.port == 0) return Error{"Missing port"};
    // No addresses yet: this tests the TXT data and port range before a socket is opened, and
    // gives recordsFor its fallback set.
    auto records = buildServiceRecords(d, {});
    if (!records) return Error{"Service record data too long or port out of range"};

    auto r = std::make_shared<Responder>();
    r->description = d;
    r->everywhere = std::move(*records);
    r->families[0].v6 = false;
    r->families[1].v6 = true;
    r->addressesChanged.emplace(loop);
    r->refreshTimer.emplace(loop);
    bool anyOpen = false;
    for (auto& family : r->families) {
        if (const auto ec = openSocket(loop, family)) {
            // Not the port's fault, and the other family would fare no better.
            if (ec == boost::system::errc::too_many_files_open ||
                ec == boost::system::errc::too_many_files_open_in_system)
                return Error{std::string("Could not open the mDNS ") + familyName(family.v6) + " socket: " +
                             errorText(ec)};
            logEvent("mDNS: could not open the", familyName(family.v6), "socket on port 5353:", errorText(ec));
            continue;
        }
        anyOpen = true;
    }
    // One open family is enough, so a host without IPv6 still gets a responder.
    if (!anyOpen) return Error{"No UDP port 5353 could be bound, for IPv4 or IPv6"};

    joinNewInterfaces(r->families);
    const bool anyJoined = std::any_of(r->families.begin(), r->families.end(),
                                       [](const FamilySocket& f) { return !f.joinedInterfaces.empty(); });
    if (!anyJoined) return Error{"Failed to join multicast group on all interfaces!"};
    refreshAddresses(*r);

    for (std::size_t i = 0; i < r->families.size(); ++i)
        if (r->families[i].socket) boost::asio::co_spawn(loop, readQueries(r, i, tasks), boost::asio::detached);
    boost::asio::co_spawn(loop, keepAddresses(r, tasks), boost::asio::detached);
    boost::asio::co_spawn(loop, probeAndAnnounce(r, tasks), boost::asio::detached);
    if (started != nullptr) *started = r;
    return std::nullopt;
}

// Must come before stopResponder, which closes the sockets; the responder keeps running
// afterwards.
void sayGoodbye(Responder& r) {
    if (r.stopped) return;
    sendGoodbye(r);
}

void stopResponder(Responder& r) {
    if (r.stopped) return;
    // Set before the sockets close: readQueries tests it ahead of the wait error, so a reader
    // woken by the close ends without logging a failure.
    r.stopped = true;
    for (auto& family : r.families) {
        boost::system::error_code ignored;
        // Closed but not reset, because a suspended reader still uses the socket object when it
        // resumes.
        if (family.socket) family.socket->close(ignored);
    }
    r.addressesChanged->cancel();
    r.refreshTimer->cancel();
}

}  // namespace kavra::mdns
