#include "view/discovery/browse_state.hpp"

#include "shared/base/ascii.hpp"

#include <algorithm>

namespace kavra::view {

using mdns::DnsName;
using mdns::DnsQuestion;
using mdns::DnsRecord;
using mdns::sameName;

namespace {

std::string questionKey(const DnsName& name, std::uint16_t type) {
    std::string key = std::to_string(type);
    for (const auto& label : name) key += '\0' + asciiLower(label);
    return key;
}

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
        if (at + 1 + length > bytes.size()) break;
        strings.emplace_back(bytes.begin() + static_cast<long>(at) + 1,
                             bytes.begin() + static_cast<long>(at + 1 + length));
        at += 1 + length;
    }
    return strings;
}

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

BrowseState::BrowseState(DnsName serviceType, Clock::time_point now)
    : serviceType_(std::move(serviceType)), nextBrowse_(now) {}

bool BrowseState::isInstance(const DnsName& name) const {
    if (name.size() != serviceType_.size() + 1) return false;
    return sameName(DnsName(name.begin() + 1, name.end()), serviceType_);
}

// Only this service's records are kept: its PTRs, its instances' SRV and TXT, and the
// addresses of the hosts those SRVs name (held or in the same response).
bool BrowseState::wanted(const DnsRecord& record, const std::vector<DnsRecord>& alongside) const {
    switch (record.type) {
    case mdns::typePtr:
        return sameName(record.name, serviceType_) && std::holds_alternative<mdns::PtrData>(record.data) &&
               isInstance(std::get<mdns::PtrData>(record.data).target);
    case mdns::typeSrv:
    case mdns::typeTxt:
        return isInstance(record.name);
    case mdns::typeA:
    case mdns::typeAaaa: {
        const auto names = [&record](const DnsRecord& r) {
            const auto* srv = std::get_if<mdns::SrvData>(&r.data);
            return srv != nullptr && sameName(srv->target, record.name);
        };
        if (std::any_of(alongside.begin(), alongside.end(),
                        [&](const DnsRecord& r) { return r.type == mdns::typeSrv && isInstance(r.name) && names(r); }))
            return true;
        return std::any_of(cache_.records().begin(), cache_.records().end(),
                           [&](const CachedRecord& c) { return c.record.type == mdns::typeSrv && names(c.record); });
    }
    default:
        return false;
    }
}

bool BrowseState::receive(const mdns::DnsMessage& message, Clock::time_point now) {
    if (!(message.flags & mdns::flagResponse)) return false;
    std::vector<DnsRecord> all = message.answers;
    all.insert(all.end(), message.additionals.begin(), message.additionals.end());
    std::vector<DnsRecord> kept;
    for (const DnsRecord& r : all)
        if (wanted(r, all)) kept.push_back(r);
    const bool changed = !kept.empty() && cache_.receive(kept, now);
    findMissing(now);
    return changed;
}

bool BrowseState::expire(Clock::time_point now) {
    const bool changed = cache_.expire(now);
    if (changed) findMissing(now);
    return changed;
}

void BrowseState::findMissing(Clock::time_point now) {
    std::map<std::string, Retry> still;
    const auto need = [&](const DnsName& name, std::uint16_t type) {
        const std::string key = questionKey(name, type);
        const auto held = missing_.find(key);
        if (held != missing_.end()) still.insert(*held);
        else still.emplace(key, Retry{DnsQuestion{name, type, mdns::classIn}, now, firstBrowseInterval});
    };
    for (const DnsRecord* ptr : cache_.find(serviceType_, mdns::typePtr)) {
        const DnsName& instance = std::get<mdns::PtrData>(ptr->data).target;
        const auto srvs = cache_.find(instance, mdns::typeSrv);
        if (srvs.empty()) need(instance, mdns::typeSrv);
        if (cache_.find(instance, mdns::typeTxt).empty()) need(instance, mdns::typeTxt);
        for (const DnsRecord* srv : srvs) {
            const DnsName& target = std::get<mdns::SrvData>(srv->data).target;
            if (cache_.find(target, mdns::typeA).empty() && cache_.find(target, mdns::typeAaaa).empty()) {
                need(target, mdns::typeA);
                need(target, mdns::typeAaaa);
            }
        }
    }
    missing_ = std::move(still);
}

std::optional<mdns::DnsMessage> BrowseState::dueQuery(Clock::time_point now) {
    std::vector<DnsQuestion> questions;
    const auto add = [&questions](DnsQuestion q) {
        const bool asked = std::any_of(questions.begin(), questions.end(), [&q](const DnsQuestion& d) {
            return d.type == q.type && sameName(d.name, q.name);
        });
        if (!asked) questions.push_back(std::move(q));
    };
    if (nextBrowse_ <= now) {
        add({serviceType_, mdns::typePtr, mdns::classIn});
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
    const auto stillWanted = [this](const DnsRecord& r) { return wanted(r, {}); };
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

void BrowseState::restartBrowsing(Clock::time_point now) {
    nextBrowse_ = now;
    browseInterval_ = firstBrowseInterval;
}

Clock::time_point BrowseState::nextEvent() const {
    Clock::time_point next = nextBrowse_;
    for (const auto& [key, retry] : missing_) next = std::min(next, retry.next);
    if (const auto cached = cache_.nextEvent()) next = std::min(next, *cached);
    return next;
}

std::vector<Camera> BrowseState::cameras() const {
    std::vector<Camera> found;
    for (const DnsRecord* ptr : cache_.find(serviceType_, mdns::typePtr)) {
        const DnsName& instance = std::get<mdns::PtrData>(ptr->data).target;
        const auto srvs = cache_.find(instance, mdns::typeSrv);
        if (srvs.empty()) continue;
        const auto& srv = std::get<mdns::SrvData>(srvs.front()->data);
        Camera camera;
        camera.instance = instance.front();
        camera.target = dottedName(srv.target);
        camera.port = srv.port;
        for (const auto type : {mdns::typeA, mdns::typeAaaa})
            for (const DnsRecord* record : cache_.find(srv.target, type))
                if (const auto address = addressOf(*record)) camera.addresses.push_back(*address);
        if (camera.addresses.empty()) continue;
        std::sort(camera.addresses.begin(), camera.addresses.end());
        camera.addresses.erase(std::unique(camera.addresses.begin(), camera.addresses.end()), camera.addresses.end());
        const auto txts = cache_.find(instance, mdns::typeTxt);
        if (!txts.empty()) camera.host = hostOfTxt(txtStrings(*txts.front()));
        const bool seen = std::any_of(found.begin(), found.end(),
                                      [&camera](const Camera& c) { return c.instance == camera.instance; });
        if (!seen) found.push_back(std::move(camera));
    }
    return found;
}

}  // namespace kavra::view
