// What the responder's tasks share: its sockets, the records each interface publishes,
// the interfaces' addresses and the reply limits. The tasks that keep it (the readers,
// the address refresh, the probing and announcing) each live in a file of their own; they
// all run on the loop thread, so nothing here needs a lock.
#pragma once

#include "shared/base/rate_limited_line.hpp"
#include "shared/zeroconf/mdns/link_prefixes.hpp"
#include "shared/zeroconf/mdns/query_answering.hpp"
#include "shared/zeroconf/mdns/mdns_sockets.hpp"
#include "shared/zeroconf/mdns/service_records.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <map>
#include <optional>
#include <vector>

namespace kavra::mdns {

struct Responder {
    ServiceDescription description;
    // The records as sent on each interface, with that interface's addresses; for an
    // arrival whose interface is unknown, those of every interface.
    std::map<unsigned, ServiceRecords> byInterface;
    ServiceRecords everywhere;
    std::array<FamilySocket, 2> families;
    ReplyLimits limits;
    // The interfaces' addresses as last read. Read on a timer, not per datagram: reading
    // takes a descriptor, and a server out of descriptors must still tell a querier on
    // the link from one that is not.
    std::vector<InterfacePrefix> prefixes;
    // Anyone on the link can send datagrams that do not decode, as fast as they like.
    RateLimitedLine undecodable;
    // A flood of legacy queries can fill the send buffer, and each failed reply would say so.
    RateLimitedLine unicastFailed;
    // What each interface publishes, to tell when the records change; only interfaces
    // with an address to publish are in it.
    std::map<unsigned, std::vector<boost::asio::ip::address>> published;
    // Set when the published addresses change, cleared by each announcement.
    bool publishedChanged = false;
    bool stopped = false;
    // Parks the announcing task until the published addresses change.
    std::optional<boost::asio::steady_timer> addressesChanged;
    std::optional<boost::asio::steady_timer> refreshTimer;

    const ServiceRecords& recordsFor(unsigned interfaceIndex) const {
        const auto found = byInterface.find(interfaceIndex);
        return found != byInterface.end() ? found->second : everywhere;
    }
};

}  // namespace kavra::mdns
