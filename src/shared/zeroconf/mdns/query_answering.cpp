#include "shared/zeroconf/mdns/query_answering.hpp"

#include <algorithm>
#include <vector>

namespace kavra::mdns {

namespace {

bool holds(const std::vector<DnsRecord>& records, const DnsRecord& r) {
    return std::any_of(records.begin(), records.end(), [&r](const DnsRecord& k) { return sameRecord(k, r); });
}

// RFC 6762 section 7.1: a record the querier already holds with at least half its TTL
// left need not be sent again.
bool knownToQuerier(const DnsRecord& ours, const std::vector<DnsRecord>& known) {
    return std::any_of(known.begin(), known.end(), [&ours](const DnsRecord& k) {
        return std::uint64_t{k.ttl} * 2 >= ours.ttl && sameRecord(k, ours);
    });
}

std::optional<AnswerSetKind> selectSet(const DnsName& asked, const ServiceNames& names) {
    if (sameName(asked, names.service)) return AnswerSetKind::browse;
    if (sameName(asked, names.instance)) return AnswerSetKind::lookup;
    if (sameName(asked, names.enumeration)) return AnswerSetKind::enumeration;
    if (sameName(asked, names.host)) return AnswerSetKind::host;
    return std::nullopt;
}

// The records one question asks for. The service's names answer a question of any type
// with their whole set; the host name answers only for its address types.
AnswerSet askedFor(AnswerSetKind kind, std::uint16_t type, const ServiceRecords& records) {
    AnswerSet set = records.set(kind);
    if (kind == AnswerSetKind::host)
        std::erase_if(set.answers, [type](const DnsRecord& r) { return type != typeAny && type != r.type; });
    return set;
}

struct Matched {
    const DnsQuestion* question;
    AnswerSetKind kind;
    AnswerSet set;  // known answers already left out
};

bool mayMulticast(ReplyLimits& limits, AnswerSetKind kind, unsigned interfaceIndex, Clock::time_point now) {
    const auto key = std::make_pair(kind, interfaceIndex);
    auto found = limits.lastMulticast.find(key);
    if (found != limits.lastMulticast.end() && now - found->second < multicastReplyInterval) return false;
    limits.lastMulticast[key] = now;
    return true;
}

bool mayUnicast(ReplyLimits& limits, const boost::asio::ip::address& to, Clock::time_point now) {
    auto& sources = limits.unicastBySource;
    auto found = sources.find(to);
    if (found != sources.end() && now - found->second.start < unicastWindow) {
        if (found->second.replies >= unicastRepliesPerWindow) return false;
        ++found->second.replies;
        return true;
    }
    if (found == sources.end() && sources.size() >= unicastSourcesTracked) {
        std::erase_if(sources, [now](const auto& entry) { return now - entry.second.start >= unicastWindow; });
        if (sources.size() >= unicastSourcesTracked) return false;
    }
    sources[to] = {now, 1};
    return true;
}

// The answers of all chosen questions, each record once, then the additional records
// that are not answers already.
void fill(DnsMessage& message, const std::vector<const Matched*>& chosen) {
    for (const Matched* m : chosen)
        for (const auto& r : m->set.answers)
            if (!holds(message.answers, r)) message.answers.push_back(r);
    for (const Matched* m : chosen)
        for (const auto& r : m->set.additionals)
            if (!holds(message.answers, r) && !holds(message.additionals, r)) message.additionals.push_back(r);
}

// RFC 6762 section 6.7: a simple resolver reads the top bit of the class as part of the
// class, and must not cache for long what it cannot be told to flush.
void makeLegacy(std::vector<DnsRecord>& records) {
    for (auto& r : records) {
        r.rclass &= static_cast<std::uint16_t>(~classTopBit);
        r.ttl = std::min(r.ttl, legacyTtlCap);
    }
}

}  // namespace

std::optional<Reply> answerQuery(const DnsMessage& query, const Arrival& arrival,
                                 const ServiceRecords& records, ReplyLimits& limits,
                                 Clock::time_point now) {
    // Port 0 cannot be a real sender; responses and probes are other hosts' business (our
    // own looped-back packets among them); off-link sources are never answered.
    if (arrival.source.port() == 0 || (query.flags & flagResponse) != 0 ||
        !query.authorities.empty() || !arrival.sourceOnLink)
        return std::nullopt;

    std::vector<Matched> matched;
    for (const auto& question : query.questions) {
        auto kind = selectSet(question.name, records.names);
        if (!kind) continue;
        AnswerSet set = askedFor(*kind, question.type, records);
        if (*kind == AnswerSetKind::host && set.answers.empty()) {
            kind = AnswerSetKind::hostAbsent;
            set = records.hostAbsent;
        }
        std::erase_if(set.answers, [&query](const DnsRecord& r) { return knownToQuerier(r, query.answers); });
        if (set.answers.empty()) continue;
        std::erase_if(set.additionals, [&query](const DnsRecord& r) { return knownToQuerier(r, query.answers); });
        matched.push_back({&question, *kind, std::move(set)});
    }
    if (matched.empty()) return std::nullopt;

    // A simple resolver sends from a port of its own and listens only there (RFC 6762
    // section 6.7): it hears nothing but a unicast reply that repeats its ID and question.
    const bool legacy = arrival.source.port() != mdnsPort;
    std::vector<const Matched*> multicastSets;
    std::vector<const Matched*> unicastSets;
    for (const auto& m : matched) {
        if (legacy || (m.question->qclass & classTopBit) != 0) unicastSets.push_back(&m);
        else multicastSets.push_back(&m);
    }
    // Each set asked for by multicast goes out at most once a second per interface; the
    // questions that asked for unicast ride along when a multicast reply goes anyway.
    std::vector<const Matched*> multicastNow;
    std::map<AnswerSetKind, bool> mayGo;
    for (const Matched* m : multicastSets) {
        auto [decided, first] = mayGo.try_emplace(m->kind, false);
        if (first) decided->second = mayMulticast(limits, m->kind, arrival.interfaceIndex, now);
        if (decided->second) multicastNow.push_back(m);
    }

    Reply reply;
    reply.message.flags = flagResponse | flagAuthoritative;
    if (!multicastNow.empty()) {
        multicastNow.insert(multicastNow.end(), unicastSets.begin(), unicastSets.end());
        fill(reply.message, multicastNow);
        reply.multicast = true;
        reply.interfaceIndex = arrival.interfaceIndex;
        return reply;
    }
    if (unicastSets.empty() || !mayUnicast(limits, arrival.source.address(), now)) return std::nullopt;
    fill(reply.message, unicastSets);
    reply.message.id = query.id;
    reply.destination = arrival.source;
    if (legacy) {
        for (const Matched* m : unicastSets)
            if (std::none_of(reply.message.questions.begin(), reply.message.questions.end(),
                             [m](const DnsQuestion& q) {
                                 return q.type == m->question->type && q.qclass == m->question->qclass &&
                                        sameName(q.name, m->question->name);
                             }))
                reply.message.questions.push_back(*m->question);
        makeLegacy(reply.message.answers);
        makeLegacy(reply.message.additionals);
    }
    return reply;
}

}  // namespace kavra::mdns
