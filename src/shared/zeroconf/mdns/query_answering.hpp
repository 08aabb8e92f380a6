// What the responder sends back for one received message: which questions it answers,
// with which records, to whom, and with which header. No sockets here: the reader tasks
// feed in what arrived and send what comes out.
#pragma once

#include "shared/base/clock.hpp"
#include "shared/dns/dns_message.hpp"
#include "shared/zeroconf/mdns/mdns_group.hpp"
#include "shared/zeroconf/mdns/service_records.hpp"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <utility>

namespace kavra::mdns {

struct Arrival {
    boost::asio::ip::udp::endpoint source;
    unsigned interfaceIndex = 0;
    bool sourceOnLink = false;  // see isOnLink
};

struct Reply {
    DnsMessage message;
    bool multicast = false;
    boost::asio::ip::udp::endpoint destination;  // unicast replies: the querier
    // Multicast replies go to both groups, 224.0.0.251 and ff02::fb, on the interface the
    // query arrived on.
    unsigned interfaceIndex = 0;
};


// What keeps a burst of queries from becoming a burst of replies: when each answer set
// was last multicast on each interface (one multicast per set, interface and second),
// and how many unicast replies each source got in its current second. A unicast reply
// goes where the query's source address says, which anyone on the link can forge.
struct ReplyLimits {
    std::map<std::pair<AnswerSetKind, unsigned>, Clock::time_point> lastMulticast;
    struct Window {
        Clock::time_point start;
        unsigned replies = 0;
    };
    std::map<boost::asio::ip::address, Window> unicastBySource;
};

inline constexpr auto multicastReplyInterval = std::chrono::seconds(1);
inline constexpr auto unicastWindow = std::chrono::seconds(1);
inline constexpr unsigned unicastRepliesPerWindow = 5;
// Beyond this many sources in their current second, further sources get no unicast reply
// until some window ends: the table stays small under a flood of forged sources.
inline constexpr std::size_t unicastSourcesTracked = 1024;
// RFC 6762 section 6.7: a simple resolver must not keep our records longer than this.
inline constexpr std::uint32_t legacyTtlCap = 10;

// At most one reply per query, holding every record that its questions ask for, each
// once; nothing when no question is ours, everything asked is known to the querier, or a
// limit holds it back.
std::optional<Reply> answerQuery(const DnsMessage& query, const Arrival& arrival,
                                 const ServiceRecords& records, ReplyLimits& limits,
                                 Clock::time_point now);

}  // namespace kavra::mdns
