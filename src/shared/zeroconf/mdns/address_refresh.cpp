/*
 * Compares a fresh reading of the interfaces with the one held in the Responder and, when they
 * differ, rewrites everything derived from it. The timer addressesChanged is the link to the
 * announcing task, which sleeps on it.
 */
#include "shared/zeroconf/mdns/address_refresh.hpp"

#include "shared/base/as_tuple.hpp"
#include "shared/zeroconf/mdns/address_choice.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace kavra::mdns {

namespace {

constexpr auto addressRefreshInterval = std::chrono::seconds(1);

}  // namespace

void refreshAddresses(Responder& r) {
    auto read = readInterfacePrefixes();
    if (!read || *read == r.prefixes) return;
    // Must be worked out before r.prefixes is overwritten, since it looks for interface indexes
    // the old reading lacks.
    const bool newInterface = std::any_of(read->begin(), read->end(), [&r](const InterfacePrefix& p) {
        return std::none_of(r.prefixes.begin(), r.prefixes.end(),
                            [&p](const InterfacePrefix& q) { return q.interfaceIndex == p.interfaceIndex; });
    });
    r.prefixes = std::move(*read);
    std::map<unsigned, std::vector<boost::asio::ip::address>> published;
    r.byInterface.clear();
    for (const auto& p : r.prefixes) {
        // An interface has one entry per address, but its first entry already builds the records
        // for all of them.
        if (r.byInterface.contains(p.interfaceIndex)) continue;
        auto addresses = publishedAddresses(r.prefixes, p.interfaceIndex);
        r.byInterface.emplace(p.interfaceIndex, *buildServiceRecords(r.description, addresses));
        // An interface with nothing to publish, such as loopback, has records but no entry here,
        // and the announcing code sends nothing on it.
        if (!addresses.empty()) published.emplace(p.interfaceIndex, std::move(addresses));
    }
    r.everywhere = *buildServiceRecords(r.description, publishedAddresses(r.prefixes, 0));
    if (newInterface) joinNewInterfaces(r.families);
    if (published != r.published) {
        r.published = std::move(published);
        // Cancelling reaches only a task that is already waiting; one that is pausing finds the
        // flag afterwards.
        r.publishedChanged = true;
        r.addressesChanged->cancel();
    }
}

boost::asio::awaitable<void> keepAddresses(std::shared_ptr<Responder> r, TaskRegistry* tasks) {
    auto entered = enterTask(tasks, "mDNS interface addresses", [&r] {
        return "reading the interfaces' addresses every second; " + std::to_string(r->prefixes.size()) + " known";
    });
    while (!r->stopped) {
        r->refreshTimer->expires_after(addressRefreshInterval);
        co_await r->refreshTimer->async_wait(asTuple);
        if (r->stopped) co_return;
        refreshAddresses(*r);
    }
}

}  // namespace kavra::mdns
