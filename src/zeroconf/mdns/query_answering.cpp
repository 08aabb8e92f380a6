#include "zeroconf/mdns/query_answering.hpp"

#include <algorithm>
#include <optional>

namespace kavra::mdns {

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Names in known answers are ordinary DNS names, compared without regard to ASCII case;
// only the question match is exact.
bool sameName(const DnsName& a, const DnsName& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const std::string& x, const std::string& y) {
                          return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                                            [](char p, char q) { return lowerAscii(p) == lowerAscii(q); });
                      });
}

bool sameData(const RecordData& a, const RecordData& b) {
    if (a.index() != b.index()) return false;
    if (const auto* p = std::get_if<PtrData>(&a)) return sameName(p->target, std::get<PtrData>(b).target);
    if (const auto* s = std::get_if<SrvData>(&a)) {
        const auto& t = std::get<SrvData>(b);
        return s->priority == t.priority && s->weight == t.weight && s->port == t.port &&
               sameName(s->target, t.target);
    }
    return a == b;
}

// RFC 6762 section 7.1: a record the querier already holds with at least half its TTL
// left need not be sent again.
bool knownToQuerier(const DnsRecord& ours, const std::vector<DnsRecord>& known) {
    return std::any_of(known.begin(), known.end(), [&](const DnsRecord& k) {
        return k.type == ours.type && (k.rclass & ~classTopBit) == (ours.rclass & ~classTopBit) &&
               std::uint64_t{k.ttl} * 2 >= ours.ttl && sameName(k.name, ours.name) &&
               sameData(k.data, ours.data);
    });
}

std::vector<DnsRecord> withoutKnown(const std::vector<DnsRecord>& records,
                                    const std::vector<DnsRecord>& known) {
    std::vector<DnsRecord> kept;
    for (const auto& r : records)
        if (!knownToQuerier(r, known)) kept.push_back(r);
    return kept;
}

// RFC 6762 section 10.2: a simple resolver reads the top bit of the class as part of
// the class, so records for it carry plain IN.
void clearCacheFlush(std::vector<DnsRecord>& records) {
    for (auto& r : records) r.rclass &= static_cast<std::uint16_t>(~classTopBit);
}

std::optional<AnswerSetKind> selectSet(const DnsName& asked, const ServiceNames& names) {
    if (asked == names.service) return AnswerSetKind::browse;
    if (asked == names.instance) return AnswerSetKind::lookup;
    if (asked == names.enumeration) return AnswerSetKind::enumeration;
    return std::nullopt;
}

bool mayMulticast(MulticastRateLimit& limit, AnswerSetKind kind, const Arrival& arrival,
                  Clock::time_point now) {
    const auto key = std::make_pair(kind, arrival.interfaceIndex);
    auto found = limit.lastSent.find(key);
    if (found != limit.lastSent.end() && now - found->second < multicastReplyInterval) return false;
    limit.lastSent[key] = now;
    return true;
}

}  // namespace

asio::ip::udp::endpoint multicastGroup(bool v6, unsigned interfaceIndex) {
    if (!v6) return {asio::ip::make_address_v4("224.0.0.251"), mdnsPort};
    auto group = asio::ip::make_address_v6("ff02::fb");
    group.scope_id(interfaceIndex);
    return {group, mdnsPort};
}

std::vector<Reply> answerQuery(const DnsMessage& query, const Arrival& arrival,
                               const ServiceRecords& records, MulticastRateLimit& limit,
                               Clock::time_point now) {
    std::vector<Reply> replies;
    // Port 0 cannot be a real sender; responses and probes are other hosts' business (our
    // own looped-back packets among them); off-link sources are never answered.
    if (arrival.source.port() == 0 || (query.flags & flagResponse) != 0 ||
        !query.authorities.empty() || !arrival.sourceOnLink)
        return replies;

    // A simple resolver sends from a port of its own and listens only there (RFC 6762
    // section 6.7): it hears nothing but a unicast reply that repeats its ID and question.
    const bool legacy = arrival.source.port() != mdnsPort;
    for (const auto& question : query.questions) {
        const auto kind = selectSet(question.name, records.names);
        if (!kind) continue;
        const AnswerSet& set = records.set(*kind);
        Reply reply;
        reply.kind = *kind;
        reply.message.flags = flagResponse | flagAuthoritative;
        reply.message.answers = withoutKnown(set.answers, query.answers);
        if (reply.message.answers.empty()) continue;
        reply.message.additionals = withoutKnown(set.additionals, query.answers);
        if (legacy || (question.qclass & classTopBit) != 0) {
            reply.message.id = query.id;
            if (legacy) {
                reply.message.questions.push_back(question);
                clearCacheFlush(reply.message.answers);
                clearCacheFlush(reply.message.additionals);
            }
            reply.destination = arrival.source;
        } else {
            if (!mayMulticast(limit, *kind, arrival, now)) continue;
            reply.multicast = true;
            reply.interfaceIndex = arrival.interfaceIndex;
        }
        replies.push_back(std::move(reply));
    }
    return replies;
}

}  // namespace kavra::mdns
