// What the responder sends back for one received message: which questions it answers,
// with which records, to whom, and with which header. No sockets here: the reader tasks
// feed in what arrived and send what comes out.
#pragma once

#include "zeroconf/mdns/dns_message.hpp"
#include "zeroconf/mdns/service_records.hpp"

#include <asio/ip/udp.hpp>

#include <chrono>
#include <map>
#include <utility>
#include <vector>

namespace kavra::mdns {

inline constexpr std::uint16_t mdnsPort = 5353;

asio::ip::udp::endpoint multicastGroup(bool v6, unsigned interfaceIndex);

struct Arrival {
    asio::ip::udp::endpoint source;
    unsigned interfaceIndex = 0;
    bool sourceOnLink = false;  // see isOnLink
};

struct Reply {
    DnsMessage message;
    bool multicast = false;
    asio::ip::udp::endpoint destination;  // unicast replies: the querier
    // Multicast replies go to both groups, 224.0.0.251 and ff02::fb, on the interface the
    // query arrived on.
    unsigned interfaceIndex = 0;
    AnswerSetKind kind = AnswerSetKind::browse;
};

using Clock = std::chrono::steady_clock;

// When each answer set was last multicast on each interface, so that a burst of queries
// yields at most one multicast reply per set, interface and second.
struct MulticastRateLimit {
    std::map<std::pair<AnswerSetKind, unsigned>, Clock::time_point> lastSent;
};

inline constexpr auto multicastReplyInterval = std::chrono::seconds(1);

std::vector<Reply> answerQuery(const DnsMessage& query, const Arrival& arrival,
                               const ServiceRecords& records, MulticastRateLimit& limit,
                               Clock::time_point now);

}  // namespace kavra::mdns
