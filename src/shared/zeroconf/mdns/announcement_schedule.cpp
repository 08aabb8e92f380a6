/*
 * Sends probes, announcements and goodbyes through one helper that encodes a message for each
 * interface. The coroutine probeAndAnnounce waits for an address, probes, announces, and then
 * loops on address changes. It shares the Responder with the address refresh, which sets
 * publishedChanged and cancels addressesChanged to wake it. After each wait it looks at stopped
 * before it sends anything more.
 */
#include "shared/zeroconf/mdns/announcement_schedule.hpp"

#include "shared/base/as_tuple.hpp"
#include "shared/base/error_text.hpp"
#include "shared/base/log.hpp"
#include "shared/zeroconf/mdns/datagram_io.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <random>
#include <string>
#include <system_error>

namespace kavra::mdns {

namespace {

// Sends on every joined interface that can carry multicast and has an address to give,
// the message that `messageFor` makes for that interface.
template <typename MessageFor>
void sendOnEveryInterface(Responder& r, MessageFor messageFor, const char* what) {
    for (auto& family : r.families) {
        if (!family.socket) continue;
        for (unsigned index : family.joinedInterfaces) {
            // Asked anew for each send, since an interface may have gone down or lost its
            // addresses after it was joined.
            if (!canMulticast(*family.socket, index) || !r.published.contains(index)) continue;
            const auto bytes = encodeMessage(messageFor(index), Compression::on);
            if (!bytes) {
                logEvent("mDNS: could not encode the", what, "for", nameText(r.everywhere.names.instance));
                // An encoding failure ends the whole round, whereas a failed send below affects
                // only its own interface.
                return;
            }
            const auto ec = sendDatagram(*family.socket, *bytes, multicastGroup(family.v6, index), index);
            // An interface whose address of this family is still being checked for
            // duplicates (IPv6 DAD, the first second or two) has nothing to send from yet.
            if (ec && ec != std::errc::address_not_available)
                logEvent("mDNS:", what, "on", familyName(family.v6), "interface", index, "failed:", errorText(ec));
        }
    }
}

DnsMessage response(const AnswerSet& set) {
    DnsMessage message;
    message.flags = flagResponse | flagAuthoritative;
    message.answers = set.answers;
    message.additionals = set.additionals;
    return message;
}

boost::asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, duration);
    co_await timer.async_wait(asTuple);
}

// The timer is a signal, not a clock: it is set never to run out, and cancelling it ends the wait.
// Setting the expiry also cancels a wait already pending, so only one task may wait here at a
// time.
boost::asio::awaitable<void> waitForAChange(std::shared_ptr<Responder> r) {
    r->addressesChanged->expires_at(boost::asio::steady_timer::time_point::max());
    co_await r->addressesChanged->async_wait(asTuple);
}

boost::asio::awaitable<void> waitForAnAddress(std::shared_ptr<Responder> r) {
    if (!r->published.empty()) co_return;
    // A wake-up does not prove that an address has come, so the condition is tested again each
    // time.
    logEvent("mDNS: no interface has an address yet; announcing once one has");
    while (r->published.empty() && !r->stopped) co_await waitForAChange(r);
}

void announce(Responder& r) {
    // What goes out now is the current state, because recordsFor is asked at the moment of
    // sending.
    r.publishedChanged = false;
    sendOnEveryInterface(r, [&r](unsigned index) { return response(r.recordsFor(index).lookup); }, "announcement");
}

}  // namespace

boost::asio::awaitable<void> probeAndAnnounce(std::shared_ptr<Responder> r, TaskRegistry* tasks) {
    // Declared before entered, whose callback reads it by reference, so that it is destroyed
    // later.
    std::string step = "waiting for an address";
    auto entered = enterTask(tasks, "mDNS probing and announcing", [&step, &r] {
        return step + " for " + nameText(r->everywhere.names.instance);
    });
    co_await waitForAnAddress(r);
    std::mt19937 random(static_cast<std::mt19937::result_type>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch()).count()));
    // Both bounds are included, so the three draws add up to at most 747 ms between the first
    // probe and the first announcement.
    std::uniform_int_distribution<int> probePause(0, 249);

    // A multicast query carries ID 0 (RFC 6762 section 18.1).
    DnsMessage probe;
    probe.questions.push_back({r->everywhere.names.instance, typePtr, classIn});
    // Taken from the set for all interfaces, so the same probe goes out everywhere, unlike
    // announcements.
    probe.authorities = {r->everywhere.srv, r->everywhere.txt};
    for (int i = 0; i < 3 && !r->stopped; ++i) {
        sendOnEveryInterface(*r, [&probe](unsigned) { return probe; }, "probe");
        step = "pausing after probe " + std::to_string(i + 1) + " of 3";
        co_await pause(std::chrono::milliseconds(probePause(random)));
    }

    // Each pause follows its announcement: they go out at about 0, 1 and 3 s, and the watch for
    // changes starts at 7 s.
    static constexpr std::array<int, 3> announcementPauses = {1, 2, 4};
    for (int seconds : announcementPauses) {
        if (r->stopped) co_return;
        announce(*r);
        step = "pausing " + std::to_string(seconds) + " s after an announcement";
        co_await pause(std::chrono::seconds(seconds));
    }
    for (;;) {
        // A change during the 4 s pause has left the flag set, so the task does not wait for a
        // wake-up that has already passed.
        step = "waiting for the addresses to change";
        while (!r->publishedChanged && !r->stopped) co_await waitForAChange(r);
        if (r->stopped) co_return;
        announce(*r);
        step = "pausing 1 s after an announcement of new addresses";
        co_await pause(std::chrono::seconds(1));
        if (r->stopped) co_return;
        announce(*r);
    }
}

void sendGoodbye(Responder& r) {
    sendOnEveryInterface(r, [&r](unsigned index) { return response(goodbyeSet(r.recordsFor(index))); }, "goodbye");
}

}  // namespace kavra::mdns
