// The records a querier has heard, each with its lifetime (RFC 6762 sections 5.2, 7.1,
// 10.1 and 10.2): a goodbye (TTL 0) leaves one more second, a cache-flush record retires
// the other data for its name and type a second after, each record asks to be refreshed
// at 80, 85, 90 and 95 % of its TTL, and only answers with more than half their TTL left
// count as known. Time comes in as a parameter, so the rules are tested without waiting.
#pragma once

#include "shared/base/clock.hpp"
#include "shared/dns/dns_message.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <vector>

namespace kavra::view {

struct CachedRecord {
    mdns::DnsRecord record;  // class without the cache-flush bit
    Clock::time_point received;
    Clock::time_point expires;
    unsigned refreshesAsked = 0;  // of the four
    double jitter = 0;            // fraction of the TTL added to each refresh point, 0 to 0.02
    bool leaving = false;  // said goodbye or flushed: gone within a second, never refreshed
};

class RecordCache {
public:
    // The records of one response, all at once so that cache-flush sees the whole set.
    // True when a record came or went or a lifetime was cut short.
    bool receive(const std::vector<mdns::DnsRecord>& records, Clock::time_point now);

    // Drops what has expired; true when anything went.
    bool expire(Clock::time_point now);

    // The questions (name and type) whose records are due for a refresh now, each once.
    // `wanted` says which records are still worth keeping alive.
    std::vector<mdns::DnsQuestion> dueRefreshes(Clock::time_point now,
                                                const std::function<bool(const mdns::DnsRecord&)>& wanted);

    // Records that answer the question with more than half their TTL left.
    std::vector<mdns::DnsRecord> knownAnswers(const mdns::DnsQuestion& question, Clock::time_point now) const;

    // The earliest expiry or refresh point still ahead.
    std::optional<Clock::time_point> nextEvent() const;

    // Records of this name and type, alive now.
    std::vector<const mdns::DnsRecord*> find(const mdns::DnsName& name, std::uint16_t type) const;

    const std::vector<CachedRecord>& records() const { return records_; }

private:
    std::vector<CachedRecord> records_;
    std::minstd_rand random_{std::random_device{}()};
};

}  // namespace kavra::view
