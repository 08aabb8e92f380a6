// What the built-in querier knows and when it asks (RFC 6762 section 5.2, RFC 6763): the
// PTR question for the service type at once, then at intervals doubling from one second up
// to an hour; the SRV, TXT and address questions for what an instance still lacks, retried
// at doubling intervals up to a minute; refreshes of what it holds. Every question carries
// the answers already held with more than half their TTL left, so responders stay quiet
// about those. No sockets and no clock of its own: the browser feeds it datagrams and the
// time, and sends what it returns.
//
// It keeps so many instances at most (a LAN can announce fake cameras as fast as it
// likes): the records of a new instance beyond that are refused, so the newest are the
// ones left out. Each change rebuilds only the instances whose records it touched.
#pragma once

#include "view/discovery/camera.hpp"
#include "view/discovery/record_cache.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavra::view {

inline constexpr auto firstBrowseInterval = std::chrono::seconds(1);
inline constexpr auto longestBrowseInterval = std::chrono::minutes(60);
inline constexpr auto longestMissingInterval = std::chrono::seconds(60);

struct BrowseLimits {
    std::size_t instances = 300;
    RecordCacheLimits records;
};

// Whether a camera may be reached at this address and port, heard on this interface (0
// when unknown).
using AddressCheck = std::function<bool(const boost::asio::ip::address&, std::uint16_t port, unsigned interfaceIndex)>;

// An instance whose camera changed: its instance name, and the camera now (nothing when
// it is no longer one).
using CameraUpdate = std::pair<std::string, std::optional<Camera>>;

class BrowseState {
public:
    // `serviceType` such as {"_kavra", "_tcp", "local"}.
    BrowseState(mdns::DnsName serviceType, Clock::time_point now, BrowseLimits limits = {});

    // A datagram heard on port 5353, on `interfaceIndex` (0 when unknown). True when the
    // records it brought change what is known (the cameras may have changed).
    bool receive(const mdns::DnsMessage& message, Clock::time_point now, unsigned interfaceIndex = 0);

    // Drops expired records; true when any went.
    bool expire(Clock::time_point now);

    // The query to multicast now, if any question is due; moves each schedule on.
    std::optional<mdns::DnsMessage> dueQuery(Clock::time_point now);

    // Asks at once and starts the doubling again: a new interface has joined the group,
    // and its link has not been asked yet.
    void restartBrowsing(Clock::time_point now);

    // When dueQuery or expire next has something to do.
    Clock::time_point nextEvent() const;

    // Every instance that has its SRV and at least one usable address, with what its TXT
    // says. Ids are left to the camera list.
    std::vector<Camera> cameras() const;

    // The instances whose camera changed since the last call, each once.
    std::vector<CameraUpdate> takeUpdates();

    // Which addresses are used; all of them until this is set. The check's own inputs
    // changed (the interfaces' addresses): every camera is built again.
    void setAddressCheck(AddressCheck check);
    void recheckAddresses(Clock::time_point now);

    // Instances refused so far for want of room, and records.
    std::uint64_t refusedInstances() const { return refusedInstances_; }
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
        unsigned users = 0;  // instances that need it
    };
    struct Instance {
        mdns::DnsName name;
        std::optional<Camera> camera;
        std::vector<std::string> needs;  // keys into missing_
    };

    // The instances one response brings in, counted against the limit.
    struct Admission {
        std::map<std::string, bool> decided;  // by lower-case name: let in or not
        std::size_t comingIn = 0;
    };

    // Whether the record is worth keeping; with no admission, only for what is kept now.
    bool wanted(const mdns::DnsRecord& record, Admission* admission);
    bool keeps(const mdns::DnsName& instance) const;
    bool isInstance(const mdns::DnsName& name) const;
    void settle(Clock::time_point now);
    void rebuild(const mdns::DnsName& instance, Clock::time_point now);
    std::optional<Camera> cameraOf(const mdns::DnsName& instance) const;

    mdns::DnsName serviceType_;
    BrowseLimits limits_;
    RecordCache cache_;
    Clock::time_point nextBrowse_;
    Clock::duration browseInterval_ = firstBrowseInterval;
    std::map<std::string, Retry> missing_;       // by lower-case name and type
    std::map<std::string, Instance> instances_;  // by lower-case name
    std::map<std::string, std::string> updated_;  // lower-case name to instance name
    AddressCheck addressCheck_;
    std::uint64_t refusedInstances_ = 0;
};

}  // namespace kavra::view
