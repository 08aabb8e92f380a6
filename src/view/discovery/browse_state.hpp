// What the built-in querier knows and when it asks (RFC 6762 section 5.2, RFC 6763): the
// PTR question for the service type at once, then at intervals doubling from one second up
// to an hour; the SRV, TXT and address questions for what an instance still lacks, retried
// at doubling intervals up to a minute; refreshes of what it holds. Every question carries
// the answers already held with more than half their TTL left, so responders stay quiet
// about those. No sockets and no clock of its own: the browser feeds it datagrams and the
// time, and sends what it returns.
#pragma once

#include "view/discovery/camera.hpp"
#include "view/discovery/record_cache.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavra::view {

inline constexpr auto firstBrowseInterval = std::chrono::seconds(1);
inline constexpr auto longestBrowseInterval = std::chrono::minutes(60);
inline constexpr auto longestMissingInterval = std::chrono::seconds(60);

class BrowseState {
public:
    // `serviceType` such as {"_kavra", "_tcp", "local"}.
    BrowseState(mdns::DnsName serviceType, Clock::time_point now);

    // A datagram heard on port 5353. True when the records it brought change what is
    // known (the cameras may have changed).
    bool receive(const mdns::DnsMessage& message, Clock::time_point now);

    // Drops expired records; true when any went.
    bool expire(Clock::time_point now);

    // The query to multicast now, if any question is due; moves each schedule on.
    std::optional<mdns::DnsMessage> dueQuery(Clock::time_point now);

    // Asks at once and starts the doubling again: a new interface has joined the group,
    // and its link has not been asked yet.
    void restartBrowsing(Clock::time_point now);

    // When dueQuery or expire next has something to do.
    Clock::time_point nextEvent() const;

    // Every instance that has its SRV and at least one address, with what its TXT says.
    // Ids are left to the camera list.
    std::vector<Camera> cameras() const;

    const RecordCache& cache() const { return cache_; }

    // Connecting to camera `instance` keeps failing: its SRV stays only until `deadline`
    // unless heard again, and the query returned asks for it with no known answer, so
    // that a camera still there answers and stays, and a dead one goes.
    mdns::DnsMessage reconfirm(const std::string& instance, Clock::time_point deadline);

private:
    struct Retry {
        mdns::DnsQuestion question;
        Clock::time_point next;
        Clock::duration interval;
    };

    bool wanted(const mdns::DnsRecord& record, const std::vector<mdns::DnsRecord>& alongside) const;
    bool isInstance(const mdns::DnsName& name) const;
    void findMissing(Clock::time_point now);

    mdns::DnsName serviceType_;
    RecordCache cache_;
    Clock::time_point nextBrowse_;
    Clock::duration browseInterval_ = firstBrowseInterval;
    std::map<std::string, Retry> missing_;  // by lower-case name and type
};

}  // namespace kavra::view
