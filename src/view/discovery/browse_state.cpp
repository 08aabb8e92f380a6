/*
 * Turns multicast DNS responses into a list of cameras and works out which questions to send next.
 * A response passes through receive, which filters its records into the cache; settle then maps
 * the names the cache reports as touched to instances, and rebuild recomputes each one's camera
 * and the questions it still lacks answers to. Expiry takes the same path. rebuild fills missing_,
 * which dueQuery reads and reschedules, and updated_, which takeUpdates drains. Time comes in only
 * as an argument, so the caller has to call expire and dueQuery when nextEvent falls due.
 */
#include "view/discovery/browse_state.hpp"

#include "shared/base/ascii.hpp"

#include <algorithm>
#include <set>

namespace kavra::view {

using mdns::DnsName;
using mdns::DnsQuestion;
using mdns::DnsRecord;
using mdns::sameName;

namespace {

// Labels joined by dots, without the root's dot: "CamHost.local".
std::string dottedName(const DnsName& name) {
    std::string text;
    for (const auto& label : name) text += (text.empty() ? "" : ".") + label;
    return text;
}

// The TXT record's strings, up to the first whose length runs past the record's end.
std::vector<std::string> txtStrings(const DnsRecord& txt) {
    std::vector<std::string> strings;
    const auto* raw = std::get_if<mdns::RawData>(&txt.data);
    if (raw == nullptr) return strings;
    const auto& bytes = raw->bytes;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = bytes[at];
        // A length byte of 5 at offset 0 of a 4-byte record gives 0 + 1 + 5 > 4, so the loop stops
        // before reading past the end; the strings already found are kept.
        if (at + 1 + length > bytes.size()) break;
        strings.emplace_back(bytes.begin() + static_cast<long>(at) + 1,
                             bytes.begin() + static_cast<long>(at + 1 + length));
        at += 1 + length;
    }
    return strings;
}

// Gives nothing unless the data is exactly 4 bytes for an A record or 16 for an AAAA, which also
// keeps the copies inside their fixed arrays.
std::optional<boost::asio::ip::address> addressOf(const DnsRecord& record) {
    const auto* raw = std::get_if<mdns::RawData>(&record.data);
    if (raw == nullptr) return std::nullopt;
    if (record.type == mdns::typeA && raw->bytes.size() == 4) {
        boost::asio::ip::address_v4::bytes_type b;
        std::copy(raw->bytes.begin(), raw->bytes.end(), b.begin());
        return boost::asio::ip::address_v4(b);
    }
    if (record.type == mdns::typeAaaa && raw->bytes.size() == 16) {
        boost::asio::ip::address_v6::bytes_type b;
        std::copy(raw->bytes.begin(), raw->bytes.end(), b.begin());
        return boost::asio::ip::address_v6(b);
    }
    return std::nullopt;
}

}  // namespace

BrowseState::BrowseState(DnsName serviceType, Clock::time_point now, BrowseLimits limits)
    : serviceType_(std::move(serviceType)), limits_(limits), cache_(limits.records), nextBrowse_(now) {}

// An instance is exactly one label in front of the service type: with a three-label type only
// four-label names pass, and the type itself does not. A name that passes therefore has a first
// label, which rebuild and cameraOf take with front().
bool BrowseState::isInstance(const DnsName& name) const {
    if (name.size() != serviceType_.size() + 1) return false;
    return sameName(DnsName(name.begin() + 1, name.end()), serviceType_);
}

bool BrowseState::keeps(const DnsName& instance) const { return instances_.count(nameKey(instance)) > 0; }

// Only this service's records are kept: its PTRs, its instances' SRV and TXT, and the
// addresses of the hosts those SRVs name (held or kept from the same response). A new
// instance comes in by a PTR, and only while there is room.
bool BrowseState::wanted(const DnsRecord& record, Admission* admission) {
    const auto admit = [&](const DnsName& instance) {
        if (!isInstance(instance)) return false;
        if (keeps(instance)) return true;
        if (admission == nullptr) return false;
        // The verdict is stored per name, so a PTR repeated in one response neither takes a second
        // place nor counts as a second refusal. The false is provisional until the limit is
        // checked below.
        const auto [held, fresh] = admission->decided.emplace(nameKey(instance), false);
        if (!fresh) return held->second;
        // instances_ does not grow until settle runs, so newcomers of this response are counted
        // apart. With 299 held and a limit of 300, the first new name passes (299 + 0) and the
        // second is refused (299 + 1).
        held->second = instances_.size() + admission->comingIn < limits_.instances;
        if (held->second) ++admission->comingIn;
        else ++refusedInstances_;
        return held->second;
    };
    switch (record.type) {
    case mdns::typePtr:
        return sameName(record.name, serviceType_) && std::holds_alternative<mdns::PtrData>(record.data) &&
               admit(std::get<mdns::PtrData>(record.data).target);
    case mdns::typeSrv:
    case mdns::typeTxt:
        // A new instance comes in by its PTR, held or in the same response.
        if (!isInstance(record.name)) return false;
        if (keeps(record.name)) return true;
        if (admission == nullptr) return false;
        // Finds a verdict only if the PTR pass in receive has already run for this response; an
        // SRV or TXT whose PTR was refused is refused too.
        if (const auto decided = admission->decided.find(nameKey(record.name)); decided != admission->decided.end())
            return decided->second;
        return false;
    case mdns::typeA:
    case mdns::typeAaaa:
        return !cache_.srvOwners(record.name).empty();
    default:
        return false;
    }
}

bool BrowseState::receive(const mdns::DnsMessage& message, Clock::time_point now, unsigned interfaceIndex) {
    if (!(message.flags & mdns::flagResponse)) return false;
    std::vector<const DnsRecord*> all;
    for (const DnsRecord& r : message.answers) all.push_back(&r);
    for (const DnsRecord& r : message.additionals) all.push_back(&r);
    // The PTRs first, which let new instances in, then the instances' own records, so
    // that an address named by an SRV of this same response is seen to be wanted.
    Admission admission;
    std::vector<DnsRecord> kept;
    std::vector<const DnsRecord*> addresses;
    for (const DnsRecord* r : all)
        if (r->type == mdns::typePtr && wanted(*r, &admission)) kept.push_back(*r);
    for (const DnsRecord* r : all) {
        if (r->type == mdns::typeA || r->type == mdns::typeAaaa) addresses.push_back(r);
        else if (r->type != mdns::typePtr && wanted(*r, &admission)) kept.push_back(*r);
    }
    // The cache does not hold this response's SRVs yet, so wanted alone would drop the address of
    // a host first named here. The kept SRVs are searched as well.
    for (const DnsRecord* r : addresses) {
        const bool namedHere = std::any_of(kept.begin(), kept.end(), [r](const DnsRecord& k) {
            const auto* srv = std::get_if<mdns::SrvData>(&k.data);
            return srv != nullptr && sameName(srv->target, r->name);
        });
        if (namedHere || wanted(*r, nullptr)) kept.push_back(*r);
    }
    if (kept.empty() || !cache_.receive(kept, now, interfaceIndex)) return false;
    settle(now);
    return true;
}

bool BrowseState::expire(Clock::time_point now) {
    if (!cache_.expire(now)) return false;
    settle(now);
    return true;
}

// The instances whose records the last change touched, built again: an instance's own
// names, and the hosts its SRVs name.
void BrowseState::settle(Clock::time_point now) {
    std::map<std::string, DnsName> affected;
    // A touched name may be an instance or a host. A changed address touches only the host, and
    // srvOwners leads from there to the instances that depend on it; the map makes sure each is
    // rebuilt once.
    for (const DnsName& name : cache_.takeTouched()) {
        if (isInstance(name)) affected.emplace(nameKey(name), name);
        for (const DnsName& owner : cache_.srvOwners(name)) affected.emplace(nameKey(owner), owner);
    }
    for (const auto& [key, name] : affected) rebuild(name, now);
}

// Compares what the cache holds now with the stored Instance, so it can run again at any time. The
// new needs are registered before the old ones are released, and the entry is replaced or erased
// last.
void BrowseState::rebuild(const DnsName& name, Clock::time_point now) {
    const std::string key = nameKey(name);
    const bool pointed = cache_.holdsPtr(serviceType_, name);
    const auto srvs = cache_.find(name, mdns::typeSrv);
    const auto txts = cache_.find(name, mdns::typeTxt);
    const auto held = instances_.find(key);
    std::vector<std::string> needs;
    const auto need = [&](const DnsName& subject, std::uint16_t type) {
        const std::string question = setKey(subject, type);
        // Two SRVs may name the same host; counting the question once per instance keeps users
        // equal to the number of instances that list it.
        if (std::find(needs.begin(), needs.end(), question) != needs.end()) return;
        needs.push_back(question);
        auto [retry, fresh] = missing_.try_emplace(question, Retry{{subject, type, mdns::classIn}, now, firstBrowseInterval});
        ++retry->second.users;
    };
    if (pointed) {
        if (srvs.empty()) need(name, mdns::typeSrv);
        if (txts.empty()) need(name, mdns::typeTxt);
        for (const CachedRecord* srv : srvs) {
            const DnsName& target = std::get<mdns::SrvData>(srv->record.data).target;
            // One address family is enough: a host with only an A record is not asked for its AAAA
            // again and again. Addresses the check turns down still count as held here.
            if (cache_.find(target, mdns::typeA).empty() && cache_.find(target, mdns::typeAaaa).empty()) {
                need(target, mdns::typeA);
                need(target, mdns::typeAaaa);
            }
        }
    }
    std::optional<Camera> camera = cameraOf(name);
    if (held != instances_.end()) {
        // A question still needed goes from one user to two above and back to one here, so its
        // retry keeps its grown interval. Releasing first would erase it at zero and start again
        // at one second.
        for (const std::string& question : held->second.needs) {
            const auto retry = missing_.find(question);
            if (retry != missing_.end() && --retry->second.users == 0) missing_.erase(retry);
        }
    }
    const bool had = held != instances_.end() && held->second.camera;
    if (had != camera.has_value() || (had && *held->second.camera != *camera)) updated_[key] = name.front();
    // An instance that lost its PTR but still has an SRV or TXT stays, without camera or needs,
    // and goes on taking a place against the limit.
    if (!pointed && srvs.empty() && txts.empty()) {
        if (held != instances_.end()) instances_.erase(held);
        return;
    }
    Instance& instance = instances_[key];
    instance.name = name;
    instance.camera = std::move(camera);
    instance.needs = std::move(needs);
}

// Needs the PTR, an SRV and at least one accepted address; a missing TXT only leaves host empty.
// Where several SRVs are held, the first one the cache returns gives both target and port.
std::optional<Camera> BrowseState::cameraOf(const DnsName& name) const {
    if (!cache_.holdsPtr(serviceType_, name)) return std::nullopt;
    const auto srvs = cache_.find(name, mdns::typeSrv);
    if (srvs.empty()) return std::nullopt;
    const auto& srv = std::get<mdns::SrvData>(srvs.front()->record.data);
    Camera camera;
    camera.instance = name.front();
    camera.target = dottedName(srv.target);
    camera.port = srv.port;
    for (const auto type : {mdns::typeA, mdns::typeAaaa}) {
        for (const CachedRecord* record : cache_.find(srv.target, type)) {
            auto address = addressOf(record->record);
            if (!address) continue;
            if (addressCheck_ && !addressCheck_(*address, srv.port, record->interfaceIndex)) continue;
            // A link-local address is reached through the interface it was heard on.
            if (address->is_v6() && address->to_v6().is_link_local() && record->interfaceIndex != 0) {
                auto v6 = address->to_v6();
                v6.scope_id(record->interfaceIndex);
                address = v6;
            }
            camera.addresses.push_back(*address);
        }
    }
    if (camera.addresses.empty()) return std::nullopt;
    // Sorting lets unique remove every repeat, and keeps a mere change in record order from
    // looking like a changed camera in rebuild. Link-local addresses with different scopes stay
    // separate.
    std::sort(camera.addresses.begin(), camera.addresses.end());
    camera.addresses.erase(std::unique(camera.addresses.begin(), camera.addresses.end()), camera.addresses.end());
    const auto txts = cache_.find(name, mdns::typeTxt);
    if (!txts.empty()) camera.host = hostOfTxt(txtStrings(txts.front()->record));
    return camera;
}

std::vector<CameraUpdate> BrowseState::takeUpdates() {
    std::vector<CameraUpdate> updates;
    for (const auto& [key, instance] : updated_) {
        // Reads the state as it is now, so several changes between two calls give one update with
        // the latest camera, and an instance already erased gives nothing.
        const auto held = instances_.find(key);
        updates.emplace_back(instance, held == instances_.end() ? std::nullopt : held->second.camera);
    }
    updated_.clear();
    return updates;
}

// Cameras already built keep their addresses until recheckAddresses or a change to their records
// rebuilds them.
void BrowseState::setAddressCheck(AddressCheck check) { addressCheck_ = std::move(check); }

void BrowseState::recheckAddresses(Clock::time_point now) {
    // The names are copied first because rebuild may erase from instances_, which would break a
    // loop running over it.
    std::vector<DnsName> names;
    for (const auto& [key, instance] : instances_) names.push_back(instance.name);
    for (const DnsName& name : names) rebuild(name, now);
}

std::optional<mdns::DnsMessage> BrowseState::dueQuery(Clock::time_point now) {
    std::vector<DnsQuestion> questions;
    std::set<std::string> asked;
    const auto add = [&questions, &asked](DnsQuestion q) {
        if (asked.insert(setKey(q.name, q.type)).second) questions.push_back(std::move(q));
    };
    if (nextBrowse_ <= now) {
        add({serviceType_, mdns::typePtr, mdns::classIn});
        // Counted from now rather than from the time it was due, so a late call does not set off a
        // burst. Called on time, it asks at 0, 1, 3, 7 and 15 seconds, and so on.
        nextBrowse_ = now + browseInterval_;
        browseInterval_ = std::min<Clock::duration>(browseInterval_ * 2, longestBrowseInterval);
    }
    for (auto& [key, retry] : missing_) {
        if (retry.next > now) continue;
        add(retry.question);
        retry.next = now + retry.interval;
        retry.interval = std::min<Clock::duration>(retry.interval * 2, longestMissingInterval);
    }
    // Records no longer tied to an instance (an address of a host whose SRV went) are
    // left to expire.
    const auto stillWanted = [this](const DnsRecord& r) { return wanted(r, nullptr); };
    // With no admission, wanted judges by what is held and leaves refusedInstances_ alone. A
    // refresh may match a question already added above; add drops the repeat.
    for (auto& q : cache_.dueRefreshes(now, stillWanted)) add(std::move(q));
    if (questions.empty()) return std::nullopt;

    mdns::DnsMessage query;
    for (const DnsQuestion& q : questions) {
        auto known = cache_.knownAnswers(q, now);
        query.answers.insert(query.answers.end(), known.begin(), known.end());
    }
    query.questions = std::move(questions);
    return query;
}

// Only the PTR schedule restarts; the retries in missing_ keep their times and intervals.
void BrowseState::restartBrowsing(Clock::time_point now) {
    nextBrowse_ = now;
    browseInterval_ = firstBrowseInterval;
}

// May lie in the past, which means something is due already.
Clock::time_point BrowseState::nextEvent() const {
    Clock::time_point next = nextBrowse_;
    for (const auto& [key, retry] : missing_) next = std::min(next, retry.next);
    if (const auto cached = cache_.nextEvent()) next = std::min(next, *cached);
    return next;
}

std::vector<Camera> BrowseState::cameras() const {
    std::vector<Camera> found;
    for (const auto& [key, instance] : instances_)
        if (instance.camera) found.push_back(*instance.camera);
    return found;
}

mdns::DnsMessage BrowseState::reconfirm(const std::string& instance, Clock::time_point deadline) {
    // The instance name goes in as one label, so dots inside it do not split it.
    DnsName name{instance};
    name.insert(name.end(), serviceType_.begin(), serviceType_.end());
    cache_.doubt(name, mdns::typeSrv, deadline);
    mdns::DnsMessage query;
    query.questions.push_back({name, mdns::typeSrv, mdns::classIn});
    return query;
}

}  // namespace kavra::view
