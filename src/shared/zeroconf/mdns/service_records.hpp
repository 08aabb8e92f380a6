// The names and records the responder publishes for one service, and the answer sets
// that its replies and announcements are made of. The address records are those of one
// interface (RFC 6762 section 6.2), so the records are built once per interface.
#pragma once

#include "shared/dns/dns_message.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace kavra::mdns {

struct ServiceDescription {
    std::string instance;
    std::string serviceType;
    std::string domain;
    int port = 0;
    std::string host;
    std::vector<std::string> txt;
};

struct ServiceNames {
    DnsName service;      // _kavra._tcp.local.
    DnsName instance;     // kavra@camhost._kavra._tcp.local., the instance one label
    DnsName host;         // camhost.local.
    DnsName enumeration;  // _services._dns-sd._udp.local.
};

ServiceNames formNames(const ServiceDescription& description);

// host: the address records of the host name that the SRV record points at.
// hostAbsent: the host name's NSEC record, which says that the name has no record of any
// other type (RFC 6762 section 6.1): the answer to a question for the address family
// that an interface does not publish, so that a resolver asking for both need not wait.
enum class AnswerSetKind { browse, lookup, enumeration, host, hostAbsent };

struct AnswerSet {
    std::vector<DnsRecord> answers;
    std::vector<DnsRecord> additionals;
};

inline constexpr std::uint32_t recordTtl = 3200;
inline constexpr std::uint32_t lookupAddressTtl = 120;

struct ServiceRecords {
    ServiceNames names;
    DnsRecord srv;  // TTL 3200, no cache-flush: the form the probe's authority section carries
    DnsRecord txt;
    AnswerSet browse;
    AnswerSet lookup;
    AnswerSet enumeration;
    AnswerSet host;  // unique records: TTL 120, cache-flush
    AnswerSet hostAbsent;  // empty when no address is published

    const AnswerSet& set(AnswerSetKind kind) const;
};

// One A or AAAA record per address, in the order given. Empty when a TXT string is longer
// than 255 bytes or the port does not fit 16 bits.
std::optional<ServiceRecords> buildServiceRecords(const ServiceDescription& description,
                                                  const std::vector<boost::asio::ip::address>& addresses);

// The same records with TTL 0, which tells every cache to forget them (RFC 6762
// section 10.1): the lookup set, whose answers carry every record of the service.
AnswerSet goodbyeSet(const ServiceRecords& records);

}  // namespace kavra::mdns
