// The records a querier has heard, each with its lifetime (RFC 6762 sections 5.2, 7.1,
// 10.1 and 10.2): a goodbye (TTL 0) leaves one more second, a cache-flush record retires
// the other data for its name and type a second after, each record asks to be refreshed
// at 80, 85, 90 and 95 % of its TTL, and only answers with more than half their TTL left
// count as known. Time comes in as a parameter, so the rules are tested without waiting.
//
// Anyone on the LAN can send records as fast as they like, so the cache is bounded (so
// many records in all, so many for one name and type; a new record beyond that is
// refused, one already held is still refreshed) and kept by name and type, so that a
// look-up costs the same with one record or thousands. It remembers which names each
// change touched, so that whoever reads it rebuilds only what those names make up.
#pragma once

#include "shared/base/clock.hpp"
#include "shared/dns/dns_message.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavra::view {

struct CachedRecord {
    mdns::DnsRecord record;  // class without the cache-flush bit
    Clock::time_point received;
    Clock::time_point expires;
    unsigned refreshesAsked = 0;  // of the four
    double jitter = 0;            // fraction of the TTL added to each refresh point, 0 to 0.02
    bool leaving = false;  // said goodbye or flushed: gone within a second, never refreshed
    unsigned interfaceIndex = 0;  // where it was first heard; 0 when unknown
};

struct RecordCacheLimits {
    std::size_t records = 4096;  // in all
    std::size_t perSet = 32;     // of one name and type; a service type's PTRs are
                                 // bounded by whoever keeps the instances they name
};

class RecordCache {
public:
    explicit RecordCache(RecordCacheLimits limits = {}) : limits_(limits) {}

    // The records of one response, all at once so that cache-flush sees the whole set,
    // heard on `interfaceIndex` (0 when unknown). True when a record came or went or a
    // lifetime was cut short.
    bool receive(const std::vector<mdns::DnsRecord>& records, Clock::time_point now, unsigned interfaceIndex = 0);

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
    std::vector<const CachedRecord*> find(const mdns::DnsName& name, std::uint16_t type) const;

    // Whether a PTR record from `owner` to `target` is held.
    bool holdsPtr(const mdns::DnsName& owner, const mdns::DnsName& target) const;

    // The names of the instances whose SRV records name this host.
    std::vector<mdns::DnsName> srvOwners(const mdns::DnsName& host) const;

    // The names whose records came, went or changed since the last call (for a PTR, the
    // name it points to), each once.
    std::vector<mdns::DnsName> takeTouched();

    std::size_t size() const { return size_; }
    // New records refused so far for want of room.
    std::uint64_t refused() const { return refused_; }

    // Records of this name and type, alive now, stay only until `deadline` unless heard
    // again: their owner seems to be gone (RFC 6762 section 10.5). True when any was cut.
    bool doubt(const mdns::DnsName& name, std::uint16_t type, Clock::time_point deadline);

private:
    void touch(const mdns::DnsRecord& record);
    void added(const CachedRecord& c);
    void erased(const mdns::DnsRecord& record);

    RecordCacheLimits limits_;
    std::unordered_map<std::string, std::vector<CachedRecord>> sets_;  // by lower-case name and type
    // Host name (lower case) to the instances (lower case, and as heard) whose SRV names it.
    std::unordered_map<std::string, std::map<std::string, mdns::DnsName>> srvOwners_;
    std::unordered_map<std::string, unsigned> ptrs_;  // by set key and target key
    std::map<std::string, mdns::DnsName> touched_;
    std::size_t size_ = 0;
    std::uint64_t refused_ = 0;
    std::minstd_rand random_{std::random_device{}()};
};

// The name in lower case, labels apart, to key maps by; with the type when given.
std::string nameKey(const mdns::DnsName& name);
std::string setKey(const mdns::DnsName& name, std::uint16_t type);

}  // namespace kavra::view
