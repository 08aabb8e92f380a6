/*
 * Turns a service description and a list of addresses into the record sets that the responder
 * sends, and derives the goodbye from them. The names are formed first, since the records take
 * their owners and targets from them. Each record is then made once and copied into the answer
 * sets, where the cache-flush bit and TTL of the same record can differ. Nothing is shared between
 * calls: results are returned by value.
 */
#include "shared/zeroconf/mdns/service_records.hpp"

namespace kavra::mdns {

namespace {

std::string_view trimDots(std::string_view text) {
    while (!text.empty() && text.front() == '.') text.remove_prefix(1);
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return text;
}

// Outer dots are dropped, so "_http._tcp." gives {"_http", "_tcp"}; empty text gives no labels.
DnsName splitLabels(std::string_view text) {
    DnsName labels;
    text = trimDots(text);
    while (!text.empty()) {
        const auto dot = text.find('.');
        labels.emplace_back(text.substr(0, dot));
        // The last label has no dot after it; without this break, npos + 1 would wrap to 0 and the
        // loop would never end.
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return labels;
}

DnsName joined(DnsName head, const DnsName& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

DnsRecord makeRecord(DnsName name, std::uint16_t type, std::uint32_t ttl, bool cacheFlush,
                     RecordData data) {
    return {std::move(name), type,
            static_cast<std::uint16_t>(classIn | (cacheFlush ? classTopBit : 0)), ttl,
            std::move(data)};
}

DnsRecord withCacheFlush(DnsRecord r) {
    r.rclass |= classTopBit;
    return r;
}

// NSEC data (RFC 4034 section 4.1, as RFC 6762 section 6.1 restricts it): the name itself
// as the next name, never compressed, then one bitmap window for the types it has.
RawData nsecData(const DnsName& name, const std::vector<std::uint16_t>& types) {
    RawData data;
    for (const auto& label : name) {
        data.bytes.push_back(static_cast<std::uint8_t>(label.size()));
        data.bytes.insert(data.bytes.end(), label.begin(), label.end());
    }
    data.bytes.push_back(0);
    std::vector<std::uint8_t> bitmap;
    for (std::uint16_t type : types) {
        if (type >= 256) continue;  // window 0 only: the address types
        // The bitmap grows only as far as the highest type needs. For A (1) and AAAA (28), byte 0
        // gets 0x40 and byte 3 gets 0x08, so the window holds 40 00 00 08 with length 4.
        if (bitmap.size() <= type / 8u) bitmap.resize(type / 8u + 1);
        bitmap[type / 8u] |= static_cast<std::uint8_t>(0x80u >> (type % 8u));
    }
    data.bytes.push_back(0);  // window 0
    data.bytes.push_back(static_cast<std::uint8_t>(bitmap.size()));
    data.bytes.insert(data.bytes.end(), bitmap.begin(), bitmap.end());
    return data;
}

}  // namespace

ServiceNames formNames(const ServiceDescription& d) {
    const DnsName domain = splitLabels(d.domain.empty() ? "local" : d.domain);
    ServiceNames n;
    n.service = joined(splitLabels(d.serviceType), domain);
    // The instance stays one label even with dots inside: "Cam 1.2" must not be split as the other
    // names are.
    n.instance = joined({std::string(trimDots(d.instance))}, n.service);
    // A host given as "camhost.local" already carries the domain; adding it again would
    // publish camhost.local.local.
    DnsName host = splitLabels(d.host);
    // Strictly longer, so that a host named just "local" becomes local.local, and so that the
    // iterator below cannot step before the first label.
    const bool hasDomain =
        host.size() > domain.size() &&
        sameName(DnsName(host.end() - static_cast<std::ptrdiff_t>(domain.size()), host.end()), domain);
    n.host = hasDomain ? host : joined(host, domain);
    n.enumeration = joined({"_services", "_dns-sd", "_udp"}, domain);
    return n;
}

const AnswerSet& ServiceRecords::set(AnswerSetKind kind) const {
    switch (kind) {
        case AnswerSetKind::browse: return browse;
        case AnswerSetKind::lookup: return lookup;
        case AnswerSetKind::host: return host;
        case AnswerSetKind::hostAbsent: return hostAbsent;
        case AnswerSetKind::enumeration: break;
    }
    return enumeration;
}

std::optional<ServiceRecords> buildServiceRecords(const ServiceDescription& d,
                                                  const std::vector<boost::asio::ip::address>& addresses) {
    auto txt = txtData(d.txt);
    // The range check keeps the cast in the SRV data from wrapping, as 65536 would to 0. Port 0
    // passes here; startResponder refuses it.
    if (!txt || d.port < 0 || d.port > 0xFFFF) return std::nullopt;
    ServiceRecords r;
    r.names = formNames(d);
    const auto& n = r.names;

    r.srv = makeRecord(n.instance, typeSrv, recordTtl, false,
                       SrvData{0, 0, static_cast<std::uint16_t>(d.port), n.host});
    r.txt = makeRecord(n.instance, typeTxt, recordTtl, false, *txt);
    const DnsRecord servicePtr =
        makeRecord(n.service, typePtr, recordTtl, false, PtrData{n.instance});
    const DnsRecord enumerationPtr =
        makeRecord(n.enumeration, typePtr, recordTtl, false, PtrData{n.service});

    std::vector<DnsRecord> addressRecords;
    for (const auto& ip : addresses) {
        RawData bytes;
        if (ip.is_v4()) {
            const auto b = ip.to_v4().to_bytes();
            bytes.bytes.assign(b.begin(), b.end());
        } else {
            const auto b = ip.to_v6().to_bytes();
            bytes.bytes.assign(b.begin(), b.end());
        }
        addressRecords.push_back(makeRecord(n.host, ip.is_v4() ? typeA : typeAaaa, recordTtl, false, bytes));
    }

    r.browse = {{servicePtr}, {r.srv, r.txt}};
    // Copied before the loop below rewrites the address records, so browse answers carry them
    // without the flush bit and with recordTtl.
    r.browse.additionals.insert(r.browse.additionals.end(), addressRecords.begin(), addressRecords.end());
    for (auto& a : addressRecords) {
        a = withCacheFlush(a);
        a.ttl = lookupAddressTtl;
    }
    // The PTR records stay without the flush bit: other hosts may publish records under the same
    // names, and a flush would drop those from caches.
    r.lookup = {{withCacheFlush(r.srv), withCacheFlush(r.txt), servicePtr, enumerationPtr}, addressRecords};
    r.enumeration = {{enumerationPtr}, {}};
    r.host = {addressRecords, {}};
    // With no address the set stays empty, and answerQuery then sends nothing rather than deny
    // types. With only an IPv4 address, an AAAA question gets this NSEC, which lists A alone.
    if (!addressRecords.empty()) {
        std::vector<std::uint16_t> types;
        for (const auto& a : addressRecords)
            if (std::find(types.begin(), types.end(), a.type) == types.end()) types.push_back(a.type);
        r.hostAbsent = {{makeRecord(n.host, typeNsec, lookupAddressTtl, true, nsecData(n.host, types))}, {}};
    }
    return r;
}

// Starts from lookup because that set holds the SRV, TXT, both PTR and the address records. It is
// a copy, so the published records keep their TTLs.
AnswerSet goodbyeSet(const ServiceRecords& records) {
    AnswerSet goodbye = records.lookup;
    for (auto* section : {&goodbye.answers, &goodbye.additionals})
        for (auto& record : *section) record.ttl = 0;
    return goodbye;
}

}  // namespace kavra::mdns
