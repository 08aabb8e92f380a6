#include "view/discovery/record_cache.hpp"

#include <algorithm>

namespace kavra::view {

using namespace std::chrono_literals;
using mdns::DnsRecord;
using mdns::sameName;
using mdns::sameRecord;

namespace {

constexpr std::uint16_t classOf(const DnsRecord& r) { return r.rclass & ~mdns::classTopBit; }

bool sameSet(const DnsRecord& a, const DnsRecord& b) {
    return a.type == b.type && classOf(a) == classOf(b) && sameName(a.name, b.name);
}

Clock::time_point refreshPoint(const CachedRecord& c) {
    const auto ttl = std::chrono::duration<double>(c.record.ttl);
    const double fraction = 0.80 + 0.05 * c.refreshesAsked + c.jitter;
    return c.received + std::chrono::duration_cast<Clock::duration>(ttl * fraction);
}

}  // namespace

bool RecordCache::receive(const std::vector<DnsRecord>& records, Clock::time_point now) {
    bool changed = false;
    // Cache-flush: what this response does not repeat of a flushed set, and what was
    // heard more than a second ago, goes in a second (RFC 6762 section 10.2).
    for (const DnsRecord& r : records) {
        if (!(r.rclass & mdns::classTopBit) || r.ttl == 0) continue;
        for (CachedRecord& c : records_) {
            if (!sameSet(c.record, r) || c.received > now - 1s || c.expires <= now + 1s) continue;
            const bool repeated = std::any_of(records.begin(), records.end(),
                                              [&c](const DnsRecord& other) { return sameRecord(other, c.record); });
            if (repeated) continue;
            c.expires = now + 1s;
            c.leaving = true;
            changed = true;
        }
    }
    std::uniform_real_distribution<double> jitter(0.0, 0.02);
    for (DnsRecord r : records) {
        r.rclass = classOf(r);
        const auto held = std::find_if(records_.begin(), records_.end(),
                                       [&r](const CachedRecord& c) { return sameRecord(c.record, r); });
        if (r.ttl == 0) {
            // A goodbye: kept one more second, for a late question's sake (section 10.1).
            if (held != records_.end() && !held->leaving) {
                held->leaving = true;
                held->expires = std::min(held->expires, now + 1s);
                changed = true;
            }
            continue;
        }
        CachedRecord fresh{r, now, now + std::chrono::seconds(r.ttl), 0, jitter(random_), false};
        if (held == records_.end()) {
            records_.push_back(std::move(fresh));
            changed = true;
        } else {
            if (held->leaving) changed = true;
            *held = std::move(fresh);
        }
    }
    return changed;
}

bool RecordCache::expire(Clock::time_point now) {
    const auto before = records_.size();
    std::erase_if(records_, [now](const CachedRecord& c) { return c.expires <= now; });
    return records_.size() != before;
}

std::vector<mdns::DnsQuestion> RecordCache::dueRefreshes(Clock::time_point now,
                                                         const std::function<bool(const DnsRecord&)>& wanted) {
    std::vector<mdns::DnsQuestion> due;
    for (CachedRecord& c : records_) {
        if (c.leaving || c.refreshesAsked >= 4 || refreshPoint(c) > now) continue;
        while (c.refreshesAsked < 4 && refreshPoint(c) <= now) ++c.refreshesAsked;
        if (!wanted(c.record)) continue;
        mdns::DnsQuestion q{c.record.name, c.record.type, mdns::classIn};
        const bool asked = std::any_of(due.begin(), due.end(), [&q](const mdns::DnsQuestion& d) {
            return d.type == q.type && sameName(d.name, q.name);
        });
        if (!asked) due.push_back(std::move(q));
    }
    return due;
}

std::vector<DnsRecord> RecordCache::knownAnswers(const mdns::DnsQuestion& question, Clock::time_point now) const {
    std::vector<DnsRecord> known;
    for (const CachedRecord& c : records_) {
        if (c.leaving || c.record.type != question.type || !sameName(c.record.name, question.name)) continue;
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(c.expires - now);
        if (left.count() * 2 <= static_cast<long long>(c.record.ttl)) continue;
        DnsRecord r = c.record;
        r.ttl = static_cast<std::uint32_t>(left.count());
        known.push_back(std::move(r));
    }
    return known;
}

std::optional<Clock::time_point> RecordCache::nextEvent() const {
    std::optional<Clock::time_point> next;
    const auto consider = [&next](Clock::time_point t) {
        if (!next || t < *next) next = t;
    };
    for (const CachedRecord& c : records_) {
        consider(c.expires);
        if (!c.leaving && c.refreshesAsked < 4) consider(refreshPoint(c));
    }
    return next;
}

std::vector<const DnsRecord*> RecordCache::find(const mdns::DnsName& name, std::uint16_t type) const {
    std::vector<const DnsRecord*> found;
    for (const CachedRecord& c : records_)
        if (c.record.type == type && sameName(c.record.name, name)) found.push_back(&c.record);
    return found;
}

}  // namespace kavra::view
