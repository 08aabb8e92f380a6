// The DNS wire format as Multicast DNS uses it (RFC 1035 section 4, RFC 6762 section 18):
// a decoder that trusts no byte of its input and an encoder with optional name compression.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavra::mdns {

// A domain name as its labels, root excluded. Labels are raw bytes: a dot inside a label
// is part of that label, which is how a service instance like "a.b" stays one label.
using DnsName = std::vector<std::string>;

// For log lines only: labels joined by dots, with the final dot.
std::string nameText(const DnsName& name);

// DNS names compare without regard to ASCII letter case (RFC 1035 section 2.3.3, RFC 6762
// section 16): _KAVRA._tcp.local is the same name as _kavra._tcp.local.
bool sameName(const DnsName& a, const DnsName& b);

inline constexpr std::uint16_t typeA = 1;
inline constexpr std::uint16_t typePtr = 12;
inline constexpr std::uint16_t typeTxt = 16;
inline constexpr std::uint16_t typeAaaa = 28;
inline constexpr std::uint16_t typeSrv = 33;
inline constexpr std::uint16_t typeNsec = 47;
inline constexpr std::uint16_t typeAny = 255;

inline constexpr std::uint16_t classIn = 1;
// In a question: the querier asks for a unicast reply. In a record: cache-flush.
inline constexpr std::uint16_t classTopBit = 0x8000;

inline constexpr std::uint16_t flagResponse = 0x8000;
inline constexpr std::uint16_t flagAuthoritative = 0x0400;
inline constexpr std::uint16_t flagRecursionDesired = 0x0100;

inline constexpr std::size_t maxLabelBytes = 63;
inline constexpr std::size_t maxNameBytes = 255;  // wire form, root byte included

struct DnsQuestion {
    DnsName name;
    std::uint16_t type = 0;
    std::uint16_t qclass = 0;  // with the unicast-response bit, as on the wire
    bool operator==(const DnsQuestion&) const = default;
};

struct PtrData {
    DnsName target;
    bool operator==(const PtrData&) const = default;
};

struct SrvData {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    DnsName target;
    bool operator==(const SrvData&) const = default;
};

// Every other type's data exactly as it was on the wire (TXT, A, AAAA and the rest). Only
// PTR and SRV are parsed, because only their data holds names that may be compressed.
struct RawData {
    std::vector<std::uint8_t> bytes;
    bool operator==(const RawData&) const = default;
};

using RecordData = std::variant<PtrData, SrvData, RawData>;

struct DnsRecord {
    DnsName name;
    std::uint16_t type = 0;
    std::uint16_t rclass = 0;  // with the cache-flush bit, as on the wire
    std::uint32_t ttl = 0;
    RecordData data;
    bool operator==(const DnsRecord&) const = default;
};

// The same resource record, whatever its TTL and cache-flush bit: same name (any case),
// type and class, and the same data, names in it compared as names. What a responder
// checks a known answer against and a querier's cache checks a repeat against.
bool sameRecord(const DnsRecord& a, const DnsRecord& b);

struct DnsMessage {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<DnsQuestion> questions;
    std::vector<DnsRecord> answers;
    std::vector<DnsRecord> authorities;
    std::vector<DnsRecord> additionals;
    bool operator==(const DnsMessage&) const = default;
};

// Why bytes are not a DNS message: the first fault the decoder met.
enum class DecodeError {
    shortHeader,
    namePastEnd,
    labelPastEnd,
    badLabelType,
    pointerPastEnd,
    pointerNotBackwards,
    nameTooLong,
    questionPastEnd,
    recordHeaderPastEnd,
    recordDataPastEnd,
    ptrLengthMismatch,
    srvTooShort,
    srvLengthMismatch,
};

// The reason as a short phrase, for the log line of a dropped datagram.
std::string_view decodeErrorText(DecodeError error);

// The outcome of decoding: the message, or the reason why the bytes are not one.
struct DecodeResult {
    std::optional<DnsMessage> message;
    DecodeError error{};  // only when there is no message
};

DecodeResult decodeMessage(std::span<const std::uint8_t> bytes);

enum class Compression { off, on };

// Empty when the message cannot be put on the wire: an empty or over-long label, a name
// over 255 bytes, record data or a whole message over 65535 bytes, more than 65535
// entries in a section.
std::optional<std::vector<std::uint8_t>> encodeMessage(const DnsMessage& message,
                                                       Compression compression);

// TXT record data: each string as one character-string. Empty when a string is longer
// than 255 bytes. No strings at all gives the single empty string RFC 6763 asks for.
std::optional<RawData> txtData(const std::vector<std::string>& strings);

}  // namespace kavra::mdns
