/*
 * Keeps heard DNS records in sets keyed by type and lower-case name, and answers look-ups from
 * them. Records enter through receive() and leave through expire(); added() and erased() keep the
 * count and the PTR and SRV indexes in step with the sets, so a change to the sets that bypasses
 * them leaves the indexes wrong. Names noted by touch() pile up until takeTouched() drains them.
 * nextEvent() gives the time at which expire() or dueRefreshes() next has work.
 */
#include "view/discovery/record_cache.hpp"

#include "shared/base/ascii.hpp"

#include <algorithm>
#include <set>

namespace kavra::view {

using namespace std::chrono_literals;
using mdns::DnsRecord;
using mdns::sameName;
using mdns::sameRecord;

namespace {

constexpr std::uint16_t classOf(const DnsRecord& r) { return r.rclass & ~mdns::classTopBit; }

// The class is compared here because set keys hold only type and name, so records of different
// classes share a vector.
bool sameSet(const DnsRecord& a, const DnsRecord& b) {
    return a.type == b.type && classOf(a) == classOf(b) && sameName(a.name, b.name);
}

// With a TTL of 120 s, nothing asked yet and a jitter of 0.01, the fraction is 0.81 and the point
// lies 97.2 s after receipt. The fourth point is at most 0.97 of the TTL, so it still comes before
// the record's own expiry.
Clock::time_point refreshPoint(const CachedRecord& c) {
    const auto ttl = std::chrono::duration<double>(c.record.ttl);
    const double fraction = 0.80 + 0.05 * c.refreshesAsked + c.jitter;
    return c.received + std::chrono::duration_cast<Clock::duration>(ttl * fraction);
}

}  // namespace

// A zero byte goes before each label, so a dot inside a label is not taken for a boundary: the
// single label "a.b" and the labels "a" and "b" give different keys.
std::string nameKey(const mdns::DnsName& name) {
    std::string key;
    for (const auto& label : name) key += '\0' + asciiLower(label);
    return key;
}

std::string setKey(const mdns::DnsName& name, std::uint16_t type) { return std::to_string(type) + nameKey(name); }

// A PTR counts for the instance it points to, not for the service type that owns it. Touching a
// name twice keeps the first spelling.
void RecordCache::touch(const DnsRecord& record) {
    const auto* ptr = std::get_if<mdns::PtrData>(&record.data);
    const mdns::DnsName& name = ptr != nullptr ? ptr->target : record.name;
    touched_.emplace(nameKey(name), name);
}

void RecordCache::added(const CachedRecord& c) {
    ++size_;
    touch(c.record);
    if (const auto* ptr = std::get_if<mdns::PtrData>(&c.record.data))
        ++ptrs_[setKey(c.record.name, c.record.type) + nameKey(ptr->target)];
    if (const auto* srv = std::get_if<mdns::SrvData>(&c.record.data))
        srvOwners_[nameKey(srv->target)].emplace(nameKey(c.record.name), c.record.name);
}

// The record must already be out of sets_: the search for another SRV below would otherwise find
// this very one and keep the index entry for good.
void RecordCache::erased(const DnsRecord& record) {
    --size_;
    touch(record);
    if (const auto* ptr = std::get_if<mdns::PtrData>(&record.data)) {
        // The entry goes at zero, because holdsPtr() takes its mere presence for a yes.
        const auto held = ptrs_.find(setKey(record.name, record.type) + nameKey(ptr->target));
        if (held != ptrs_.end() && --held->second == 0) ptrs_.erase(held);
    }
    const auto* srv = std::get_if<mdns::SrvData>(&record.data);
    if (srv == nullptr) return;
    // The instance may still name the host by another SRV record.
    for (const CachedRecord* other : find(record.name, mdns::typeSrv))
        if (sameName(std::get<mdns::SrvData>(other->record.data).target, srv->target)) return;
    const auto owners = srvOwners_.find(nameKey(srv->target));
    // When two SRV records of one instance for the same host expire together, the first call
    // removes the owner and the second may find nothing left.
    if (owners == srvOwners_.end()) return;
    owners->second.erase(nameKey(record.name));
    if (owners->second.empty()) srvOwners_.erase(owners);
}

// Works in two passes: the flush pass needs the cache-flush bits and the old receipt times, which
// the second pass strips and overwrites.
bool RecordCache::receive(const std::vector<DnsRecord>& records, Clock::time_point now, unsigned interfaceIndex) {
    bool changed = false;
    // Cache-flush: what this response does not repeat of a flushed set, and what was
    // heard more than a second ago, goes in a second (RFC 6762 section 10.2).
    for (const DnsRecord& r : records) {
        if (!(r.rclass & mdns::classTopBit) || r.ttl == 0) continue;
        const auto set = sets_.find(setKey(r.name, r.type));
        if (set == sets_.end()) continue;
        for (CachedRecord& c : set->second) {
            // Data heard within the last second is spared, since one set may arrive spread over
            // several responses. Data that ends within a second anyway is left alone, so a flush
            // never lengthens a life.
            if (!sameSet(c.record, r) || c.received > now - 1s || c.expires <= now + 1s) continue;
            const bool repeated = std::any_of(records.begin(), records.end(),
                                              [&c](const DnsRecord& other) { return sameRecord(other, c.record); });
            if (repeated) continue;
            c.expires = now + 1s;
            c.leaving = true;
            touch(c.record);
            changed = true;
        }
    }
    std::uniform_real_distribution<double> jitter(0.0, 0.02);
    for (DnsRecord r : records) {
        r.rclass = classOf(r);
        const std::string key = setKey(r.name, r.type);
        const auto set = sets_.find(key);
        CachedRecord* held = nullptr;
        if (set != sets_.end())
            for (CachedRecord& c : set->second)
                if (sameRecord(c.record, r)) held = &c;
        // A goodbye for a record not held does nothing, and a repeated one does not start the
        // second anew.
        if (r.ttl == 0) {
            // A goodbye: kept one more second, for a late question's sake (section 10.1).
            if (held != nullptr && !held->leaving) {
                held->leaving = true;
                held->expires = std::min(held->expires, now + 1s);
                touch(held->record);
                changed = true;
            }
            continue;
        }
        // Hearing a record again starts a full lifetime: no refreshes asked, a new jitter, no
        // longer leaving.
        CachedRecord fresh{r, now, now + std::chrono::seconds(r.ttl), 0, jitter(random_), false, interfaceIndex};
        if (held != nullptr) {
            // Only a return from leaving is a change to readers; a plain refresh touches no name.
            if (held->leaving) {
                touch(r);
                changed = true;
            }
            fresh.interfaceIndex = held->interfaceIndex;  // so a host heard on two links does not flap
            *held = std::move(fresh);
            continue;
        }
        // Held records have already been dealt with above, so a full cache still refreshes them.
        // With the default limits a 33rd address record for one name is refused, while PTR sets
        // are bound only by the total.
        if (size_ >= limits_.records || (r.type != mdns::typePtr && set != sets_.end() && set->second.size() >= limits_.perSet)) {
            ++refused_;
            continue;
        }
        // The set is created only after the limits are passed, so a refused record leaves no empty
        // set behind.
        auto& into = set != sets_.end() ? set->second : sets_[key];
        into.push_back(std::move(fresh));
        added(into.back());
        changed = true;
    }
    return changed;
}

bool RecordCache::expire(Clock::time_point now) {
    std::vector<DnsRecord> gone;
    for (auto set = sets_.begin(); set != sets_.end();) {
        std::erase_if(set->second, [&](CachedRecord& c) {
            // A record whose expiry equals now is gone.
            if (c.expires > now) return false;
            gone.push_back(std::move(c.record));
            return true;
        });
        set = set->second.empty() ? sets_.erase(set) : std::next(set);
    }
    // Done after the sweep, so that the SRV search in erased() sees only survivors.
    for (const DnsRecord& r : gone) erased(r);
    return !gone.empty();
}

// Refresh points that passed since the last call are folded into one question: at 92 % of the TTL
// with no jitter, the points at 80, 85 and 90 % are counted at once and only the one at 95 %
// remains.
std::vector<mdns::DnsQuestion> RecordCache::dueRefreshes(Clock::time_point now,
                                                         const std::function<bool(const DnsRecord&)>& wanted) {
    std::vector<mdns::DnsQuestion> due;
    std::set<std::string> asked;
    for (auto& [key, set] : sets_) {
        for (CachedRecord& c : set) {
            if (c.leaving || c.refreshesAsked >= 4 || refreshPoint(c) > now) continue;
            while (c.refreshesAsked < 4 && refreshPoint(c) <= now) ++c.refreshesAsked;
            // Asked only after the points are counted, so an unwanted record does not hold
            // nextEvent() at a time already past.
            if (!wanted(c.record)) continue;
            if (asked.insert(key).second) due.push_back({c.record.name, c.record.type, mdns::classIn});
        }
    }
    return due;
}

std::vector<DnsRecord> RecordCache::knownAnswers(const mdns::DnsQuestion& question, Clock::time_point now) const {
    std::vector<DnsRecord> known;
    const auto set = sets_.find(setKey(question.name, question.type));
    if (set == sets_.end()) return known;
    for (const CachedRecord& c : set->second) {
        if (c.leaving) continue;
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(c.expires - now);
        // Whole seconds are compared: of a TTL of 120, 61 s left counts as known and 60 s does
        // not. A record already past its expiry has a negative rest and drops out here too.
        if (left.count() * 2 <= static_cast<long long>(c.record.ttl)) continue;
        DnsRecord r = c.record;
        // The answer carries the remaining lifetime, not the TTL first heard.
        r.ttl = static_cast<std::uint32_t>(left.count());
        known.push_back(std::move(r));
    }
    return known;
}

// Empty when nothing is held. The time may already be past if expire() or dueRefreshes() has not
// run since.
std::optional<Clock::time_point> RecordCache::nextEvent() const {
    std::optional<Clock::time_point> next;
    const auto consider = [&next](Clock::time_point t) {
        if (!next || t < *next) next = t;
    };
    for (const auto& [key, set] : sets_) {
        for (const CachedRecord& c : set) {
            consider(c.expires);
            if (!c.leaving && c.refreshesAsked < 4) consider(refreshPoint(c));
        }
    }
    return next;
}

// The pointers lead into the set's own vector, so they hold only until the next receive() or
// expire(). The clock is not consulted: run expire() first to have lapsed records gone.
std::vector<const CachedRecord*> RecordCache::find(const mdns::DnsName& name, std::uint16_t type) const {
    std::vector<const CachedRecord*> found;
    const auto set = sets_.find(setKey(name, type));
    if (set == sets_.end()) return found;
    for (const CachedRecord& c : set->second) found.push_back(&c);
    return found;
}

bool RecordCache::holdsPtr(const mdns::DnsName& owner, const mdns::DnsName& target) const {
    return ptrs_.count(setKey(owner, mdns::typePtr) + nameKey(target)) > 0;
}

std::vector<mdns::DnsName> RecordCache::srvOwners(const mdns::DnsName& host) const {
    std::vector<mdns::DnsName> owners;
    const auto held = srvOwners_.find(nameKey(host));
    if (held == srvOwners_.end()) return owners;
    for (const auto& [key, name] : held->second) owners.push_back(name);
    return owners;
}

std::vector<mdns::DnsName> RecordCache::takeTouched() {
    std::vector<mdns::DnsName> names;
    names.reserve(touched_.size());
    for (auto& [key, name] : touched_) names.push_back(std::move(name));
    touched_.clear();
    return names;
}

// Leaves the record unmarked, so its refreshes can still be asked, and touches no name. Hearing it
// again restores the full lifetime through receive().
bool RecordCache::doubt(const mdns::DnsName& name, std::uint16_t type, Clock::time_point deadline) {
    const auto set = sets_.find(setKey(name, type));
    if (set == sets_.end()) return false;
    bool cut = false;
    for (CachedRecord& c : set->second) {
        if (c.leaving || c.expires <= deadline) continue;
        c.expires = deadline;
        cut = true;
    }
    return cut;
}

}  // namespace kavra::view
