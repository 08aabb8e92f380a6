// The names and records the responder publishes for one service, and the three answer
// sets that its replies and announcements are made of.
#pragma once

#include "zeroconf/mdns/dns_message.hpp"

#include <asio/ip/address.hpp>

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
    std::string address;  // text form, parsed when the responder starts
    std::vector<std::string> txt;
};

struct ServiceNames {
    DnsName service;      // _kavra._tcp.local.
    DnsName instance;     // kavra@camhost._kavra._tcp.local., the instance one label
    DnsName host;         // camhost.local.
    DnsName enumeration;  // _services._dns-sd._udp.local.
};

ServiceNames formNames(const ServiceDescription& description);

enum class AnswerSetKind { browse, lookup, enumeration };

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

    const AnswerSet& set(AnswerSetKind kind) const;
};

// Empty when a TXT string is longer than 255 bytes or the port does not fit 16 bits.
std::optional<ServiceRecords> buildServiceRecords(const ServiceDescription& description,
                                                  const asio::ip::address& address);

}  // namespace kavra::mdns
