/*
 * Publishes one service over Multicast DNS from a single event loop: it answers queries on port
 * 5353 over IPv4 and IPv6 and announces the service's records. startResponder builds one shared
 * Responder and spawns coroutines that each hold a shared_ptr to it, so it lives at least until
 * the last of them ends. A reader per open socket decodes datagrams and sends replies, while a
 * timer task rereads the interfaces' addresses, rebuilds the records and wakes the announcing task
 * when what is published changes. stopResponder ends them all through the `stopped` flag, which
 * they check after waking. A goodbye has to be sent before that, since sayGoodbye does nothing
 * once the flag is set.
 */
#include "zeroconf/mdns/responder.hpp"

#include "base/error_text.hpp"
#include "base/rate_limited_line.hpp"
#include "zeroconf/mdns/address_choice.hpp"
#include "zeroconf/mdns/datagram_io.hpp"
#include "zeroconf/mdns/link_prefixes.hpp"
#include "zeroconf/mdns/query_answering.hpp"

#include "base/as_tuple.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <map>
#include <cstring>
#include <memory>
#include <random>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace kavra::mdns {

using boost::asio::ip::udp;

// One address family's share of the responder. `socket` stays empty when the family could not be
// opened; the other family then works alone, so code that walks both must test it before use.
struct FamilySocket {
    bool v6 = false;
    std::optional<udp::socket> socket;
    // Indexes whose group join succeeded. They are not taken out when an interface goes down or
    // vanishes, so senders check each one with canMulticast first.
    std::vector<unsigned> joinedInterfaces;
};

// Everything the responder's tasks share. They all run on the loop thread, so nothing
// here needs a lock.
struct Responder {
    ServiceDescription description;
    // The records as sent on each interface, with that interface's addresses; for an
    // arrival whose interface is unknown, those of every interface.
    std::map<unsigned, ServiceRecords> byInterface;
    // First built without addresses in startResponder, so the service's names, SRV and TXT records
    // exist before any interface has been read.
    ServiceRecords everywhere;
    // Slot 0 is IPv4 and slot 1 IPv6, as set in startResponder. Readers keep a reference to their
    // slot across suspensions, so the slots must stay in place.
    std::array<FamilySocket, 2> families;
    ReplyLimits limits;
    // The interfaces' addresses as last read. Read on a timer, not per datagram: reading
    // takes a descriptor, and a server out of descriptors must still tell a querier on
    // the link from one that is not.
    std::vector<InterfacePrefix> prefixes;
    // Anyone on the link can send datagrams that do not decode, as fast as they like.
    RateLimitedLine undecodable;
    // A flood of legacy queries can fill the send buffer, and each failed reply would say so.
    RateLimitedLine unicastFailed;
    // What each interface publishes, to tell when the records change; only interfaces
    // with an address to publish are in it.
    std::map<unsigned, std::vector<boost::asio::ip::address>> published;
    // Set when the published addresses change, cleared by each announcement.
    bool publishedChanged = false;
    bool stopped = false;
    // Parks the announcing task until the published addresses change.
    std::optional<boost::asio::steady_timer> addressesChanged;
    // A member rather than a local of keepAddresses, so that stopResponder can cancel the wait.
    std::optional<boost::asio::steady_timer> refreshTimer;

    // The result may point into byInterface, which refreshAddresses clears and refills. Use it at
    // once and do not keep it across a co_await.
    const ServiceRecords& recordsFor(unsigned interfaceIndex) const {
        const auto found = byInterface.find(interfaceIndex);
        return found != byInterface.end() ? found->second : everywhere;
    }
};

namespace {

// Larger than any UDP payload, whose length field is 16 bits, so no datagram is cut short.
constexpr std::size_t receiveBufferBytes = 65536;
constexpr int hopLimit = 255;  // RFC 6762 section 11: receivers may check for it
constexpr auto addressRefreshInterval = std::chrono::seconds(1);

// if_nameindex allocates its list, which must go back through if_freenameindex. unique_ptr skips
// the deleter for null, so a failed call needs no special case.
struct NameIndexDeleter {
    void operator()(struct if_nameindex* list) const { ::if_freenameindex(list); }
};

std::vector<unsigned> allInterfaces() {
    std::vector<unsigned> indexes;
    std::unique_ptr<struct if_nameindex, NameIndexDeleter> list(::if_nameindex());
    if (!list) return indexes;
    // The list has no count: an entry with index 0 marks its end.
    for (const struct if_nameindex* i = list.get(); i->if_index != 0; ++i) indexes.push_back(i->if_index);
    return indexes;
}

boost::system::error_code setIntOption(udp::socket& socket, int level, int option, int value) {
    if (::setsockopt(socket.native_handle(), level, option, &value, sizeof value) != 0)
        return {errno, boost::system::generic_category()};
    return {};
}

// Works on a local socket and moves it into `family` only after the bind succeeds. On any earlier
// return the local one closes itself and family.socket stays empty, which is how the rest of the
// code knows the family is out of use.
boost::system::error_code openSocket(boost::asio::io_context& loop, FamilySocket& family) {
    udp::socket socket(loop);
    boost::system::error_code ec;
    const udp protocol = family.v6 ? udp::v6() : udp::v4();
    if (socket.open(protocol, ec); ec) return ec;
    // Another responder on this host (Avahi, a browser) may hold port 5353 as well.
    if (socket.set_option(boost::asio::socket_base::reuse_address(true), ec); ec) return ec;
    // Like the address reuse above, this has to be set before bind to have an effect on sharing
    // the port.
    if ((ec = setIntOption(socket, SOL_SOCKET, SO_REUSEPORT, 1))) return ec;
    if (family.v6) {
        // Keeps IPv4 traffic off this socket, so each datagram reaches the reader of its own
        // family. It must also precede the bind.
        if (socket.set_option(boost::asio::ip::v6_only(true), ec); ec) return ec;
        // Has the kernel attach the arrival interface to each datagram; IP_PKTINFO below does the
        // same for IPv4. The records and the on-link test are chosen by that index.
        if ((ec = setIntOption(socket, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1))) return ec;
        if ((ec = setIntOption(socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hopLimit))) return ec;
        if ((ec = setIntOption(socket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, hopLimit))) return ec;
    } else {
        if ((ec = setIntOption(socket, IPPROTO_IP, IP_PKTINFO, 1))) return ec;
        if ((ec = setIntOption(socket, IPPROTO_IP, IP_MULTICAST_TTL, hopLimit))) return ec;
        if ((ec = setIntOption(socket, IPPROTO_IP, IP_TTL, hopLimit))) return ec;
    }
    if (socket.bind(udp::endpoint(protocol, mdnsPort), ec); ec) return ec;
    family.socket = std::move(socket);
    return {};
}

// Names the interface by index, so the membership is made on exactly that interface and not on one
// the routing table picks. For IPv4 that takes ip_mreqn, as plain ip_mreq has no index field.
// to_bytes gives network order, so the bytes are copied unchanged.
bool joinGroup(udp::socket& socket, bool v6, unsigned interfaceIndex) {
    if (v6) {
        ipv6_mreq request{};
        const auto group = boost::asio::ip::make_address_v6("ff02::fb").to_bytes();
        std::memcpy(&request.ipv6mr_multiaddr, group.data(), group.size());
        request.ipv6mr_interface = interfaceIndex;
        return ::setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &request,
                            sizeof request) == 0;
    }
    ip_mreqn request{};
    const auto group = boost::asio::ip::make_address_v4("224.0.0.251").to_bytes();
    std::memcpy(&request.imr_multiaddr, group.data(), group.size());
    request.imr_ifindex = static_cast<int>(interfaceIndex);
    return ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request,
                        sizeof request) == 0;
}

const char* familyName(bool v6) { return v6 ? "IPv6" : "IPv4"; }

// Can be called repeatedly: it tries only indexes not yet recorded, because joining the same group
// twice on one socket fails. A failed join is not recorded, so the next call tries it again.
void joinNewInterfaces(Responder& r) {
    const auto interfaces = allInterfaces();
    for (auto& family : r.families) {
        if (!family.socket) continue;
        for (unsigned index : interfaces) {
            auto& joined = family.joinedInterfaces;
            if (std::find(joined.begin(), joined.end(), index) != joined.end()) continue;
            if (joinGroup(*family.socket, family.v6, index)) joined.push_back(index);
        }
    }
}

// Takes in the interfaces' addresses as they are now. Keeps what it had when they cannot
// be read; rebuilds the records only when something changed.
void refreshAddresses(Responder& r) {
    auto read = readInterfacePrefixes();
    if (!read || *read == r.prefixes) return;
    // Must be worked out before r.prefixes is replaced, since it compares old with new. If the old
    // list has interface 2 and the new one has 2 and 3, it is true; a second address on interface
    // 2 leaves it false and no joins are tried.
    const bool newInterface = std::any_of(read->begin(), read->end(), [&r](const InterfacePrefix& p) {
        return std::none_of(r.prefixes.begin(), r.prefixes.end(),
                            [&p](const InterfacePrefix& q) { return q.interfaceIndex == p.interfaceIndex; });
    });
    r.prefixes = std::move(*read);
    std::map<unsigned, std::vector<boost::asio::ip::address>> published;
    r.byInterface.clear();
    for (const auto& p : r.prefixes) {
        // An interface with several addresses is listed several times. publishedAddresses gets the
        // whole list, so the first appearance covers them all.
        if (r.byInterface.contains(p.interfaceIndex)) continue;
        auto addresses = publishedAddresses(r.prefixes, p.interfaceIndex);
        // Dereferenced unchecked because startResponder has already refused a description from
        // which no records can be built, and only the addresses differ here.
        r.byInterface.emplace(p.interfaceIndex, *buildServiceRecords(r.description, addresses));
        if (!addresses.empty()) published.emplace(p.interfaceIndex, std::move(addresses));
    }
    r.everywhere = *buildServiceRecords(r.description, publishedAddresses(r.prefixes, 0));
    if (newInterface) joinNewInterfaces(r);
    // The prefixes can change without altering what is published; the records are then rebuilt but
    // nothing is announced.
    if (published != r.published) {
        r.published = std::move(published);
        r.publishedChanged = true;
        // Cancelling wakes the announcing task only if it is parked at this moment. If it is in a
        // pause the cancel is lost, and publishedChanged is what carries the news.
        r.addressesChanged->cancel();
    }
}

// Waits before it reads, because startResponder has done the first read itself. The result of the
// wait is ignored: expiry and cancellation both resume here, and `stopped` tells them apart.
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

// A unicast reply leaves through the socket the query came in on, whose family matches the
// destination. A multicast reply goes out on both families, whichever one carried the query.
void sendReply(Responder& r, FamilySocket& arrivalFamily, const Reply& reply) {
    const auto bytes = encodeMessage(reply.message, Compression::on);
    if (!bytes) {
        // at(0) relies on answerQuery giving no reply whose answers are empty.
        logEvent("mDNS: could not encode a reply for", nameText(reply.message.answers.at(0).name));
        return;
    }
    if (!reply.multicast) {
        const auto ec = sendDatagram(*arrivalFamily.socket, *bytes, reply.destination, 0);
        if (ec) r.unicastFailed.logEvent("mDNS: unicast reply to", reply.destination, "failed:", errorText(ec));
        return;
    }
    // Multicast replies are best effort: their errors are ignored on purpose.
    for (auto& family : r.families)
        if (family.socket)
            (void)sendDatagram(*family.socket, *bytes, multicastGroup(family.v6, reply.interfaceIndex),
                               reply.interfaceIndex);
}

void handleDatagram(Responder& r, FamilySocket& family, std::span<const std::uint8_t> bytes,
                    const Datagram& d) {
    // answerQuery refuses port 0 as well; dropping it here also spares the decoding and a possible
    // log line.
    if (d.source.port() == 0) return;
    const auto decoded = decodeMessage(bytes);
    if (!decoded.message) {
        r.undecodable.logEvent("mDNS: dropped a datagram from", d.source, "that does not decode:", decoded.error);
        return;
    }
    const auto now = Clock::now();
    const Arrival arrival{d.source, d.interfaceIndex, isOnLink(d.source.address(), d.interfaceIndex, r.prefixes)};
    if (const auto reply = answerQuery(*decoded.message, arrival, r.recordsFor(d.interfaceIndex), r.limits, now))
        sendReply(r, family, *reply);
}

boost::asio::awaitable<void> readQueries(std::shared_ptr<Responder> r, std::size_t familyIndex, TaskRegistry* tasks) {
    FamilySocket& family = r->families[familyIndex];
    auto entered = enterTask(tasks, std::string("mDNS reader, ") + familyName(family.v6), [&family] {
        return "waiting for a datagram on port 5353; groups joined on " +
               std::to_string(family.joinedInterfaces.size()) + " interfaces";
    });
    // One buffer serves every datagram, as each is fully handled, without suspending, before the
    // next is received.
    std::vector<std::uint8_t> buffer(receiveBufferBytes);
    while (!r->stopped) {
        // Waits for readiness only; the data is taken by receiveDatagram below.
        auto [waitError] = co_await family.socket->async_wait(
            udp::socket::wait_read, asTuple);
        // Tested before waitError: stopResponder closes the socket, which ends this wait with an
        // error that should not be logged as a failure.
        if (r->stopped) co_return;
        if (waitError) {
            logEvent("mDNS:", familyName(family.v6), "reader stopped:", errorText(waitError));
            co_return;
        }
        // One wake-up can stand for several queued datagrams, so read until the queue is empty.
        // Nothing suspends in this loop, so `stopped` cannot change during it. Other receive
        // errors go back to waiting instead of ending the reader.
        for (;;) {
            Datagram d;
            const auto ec = receiveDatagram(*family.socket, buffer, d);
            if (ec == boost::asio::error::would_block) break;
            if (ec) {
                logEvent("mDNS:", familyName(family.v6), "receive failed:", errorText(ec));
                break;
            }
            handleDatagram(*r, family, std::span(buffer.data(), d.size), d);
        }
    }
}

// Joined interfaces that can carry multicast now: up, and not loopback (which has no
// multicast route and would only fail).
bool canMulticast(udp::socket& socket, unsigned index) {
    ifreq request{};
    // Fails when the interface has gone since it was joined. The ioctl below finds the interface
    // by this name; the socket only serves as a descriptor to ask through.
    if (::if_indextoname(index, request.ifr_name) == nullptr) return false;
    if (::ioctl(socket.native_handle(), SIOCGIFFLAGS, &request) != 0) return false;
    const auto flags = request.ifr_flags;
    return (flags & IFF_UP) && (flags & IFF_MULTICAST) && !(flags & IFF_LOOPBACK);
}

// Sends on every joined interface that can carry multicast and has an address to give,
// the message that `messageFor` makes for that interface.
template <typename MessageFor>
void sendOnEveryInterface(Responder& r, MessageFor messageFor, const char* what) {
    // Sends once per family and interface: two interfaces joined in both families give up to four
    // datagrams. An encoding failure abandons the whole round, while a failed send moves on to the
    // next interface.
    for (auto& family : r.families) {
        if (!family.socket) continue;
        for (unsigned index : family.joinedInterfaces) {
            if (!canMulticast(*family.socket, index) || !r.published.contains(index)) continue;
            const auto bytes = encodeMessage(messageFor(index), Compression::on);
            if (!bytes) {
                logEvent("mDNS: could not encode the", what, "for", nameText(r.everywhere.names.instance));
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

// The timer is local, so stopResponder cannot cut the pause short. The calling task holds the
// Responder until it ends, at most 4 seconds with the pauses used here, and has to check `stopped`
// afterwards.
boost::asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, duration);
    co_await timer.async_wait(asTuple);
}

// Uses a timer that never expires by itself as a wake-up signal: cancelling it resumes the waiter.
// A cancel with nobody waiting is lost and waking says nothing about the cause, so callers test
// their condition before each wait and again after it.
boost::asio::awaitable<void> waitForAChange(std::shared_ptr<Responder> r) {
    r->addressesChanged->expires_at(boost::asio::steady_timer::time_point::max());
    co_await r->addressesChanged->async_wait(asTuple);
}

// Also returns when the responder is stopped, so the caller cannot take an address for granted.
boost::asio::awaitable<void> waitForAnAddress(std::shared_ptr<Responder> r) {
    if (!r->published.empty()) co_return;
    logEvent("mDNS: no interface has an address yet; announcing once one has");
    while (r->published.empty() && !r->stopped) co_await waitForAChange(r);
}

// Clears the flag because this sends the current records. A change during the pause after the
// second start-up announcement thus goes out with the third and does not start a round of its own.
void announce(Responder& r) {
    r.publishedChanged = false;
    sendOnEveryInterface(r, [&r](unsigned index) { return response(r.recordsFor(index).lookup); }, "announcement");
}

// Three probes, then three announcements 1, 2 and 4 seconds apart; after that, two
// announcements a second apart whenever the published addresses change (RFC 6762
// section 8.4). Nothing listens for conflicting answers: the name never changes, so
// probing only warms peers' caches.
boost::asio::awaitable<void> probeAndAnnounce(std::shared_ptr<Responder> r, TaskRegistry* tasks) {
    // Declared before `entered`, whose callback refers to it, so that it is destroyed after it.
    std::string step = "waiting for an address";
    auto entered = enterTask(tasks, "mDNS probing and announcing", [&step, &r] {
        return step + " for " + nameText(r->everywhere.names.instance);
    });
    co_await waitForAnAddress(r);
    // Seeded from the clock, so hosts started together are likely to pause for different lengths,
    // each between 0 and 249 ms.
    std::mt19937 random(static_cast<std::mt19937::result_type>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch()).count()));
    std::uniform_int_distribution<int> probePause(0, 249);

    // A multicast query carries ID 0 (RFC 6762 section 18.1).
    DnsMessage probe;
    probe.questions.push_back({r->everywhere.names.instance, typePtr, classIn});
    // These two records hold no addresses, so one probe serves every interface and the callback
    // below ignores the index.
    probe.authorities = {r->everywhere.srv, r->everywhere.txt};
    for (int i = 0; i < 3 && !r->stopped; ++i) {
        sendOnEveryInterface(*r, [&probe](unsigned) { return probe; }, "probe");
        step = "pausing after probe " + std::to_string(i + 1) + " of 3";
        co_await pause(std::chrono::milliseconds(probePause(random)));
    }

    // Counted from the first announcement, the others follow at 1 and 3 seconds, and the loop
    // below is reached at 7.
    static constexpr std::array<int, 3> announcementPauses = {1, 2, 4};
    for (int seconds : announcementPauses) {
        if (r->stopped) co_return;
        announce(*r);
        step = "pausing " + std::to_string(seconds) + " s after an announcement";
        co_await pause(std::chrono::seconds(seconds));
    }
    for (;;) {
        step = "waiting for the addresses to change";
        while (!r->publishedChanged && !r->stopped) co_await waitForAChange(r);
        if (r->stopped) co_return;
        announce(*r);
        step = "pausing 1 s after an announcement of new addresses";
        co_await pause(std::chrono::seconds(1));
        if (r->stopped) co_return;
        // Clears the flag too, so a change that came during the pause goes out here and does not
        // start another pair.
        announce(*r);
    }
}

}  // namespace

// Nothing is spawned until every check has passed, so an error return releases the Responder and
// closes any socket already opened. One usable family is enough: a failed open is only logged.
std::optional<Error> startResponder(boost::asio::io_context& loop, const ServiceDescription& given, TaskRegistry* tasks,
                                    ResponderHandle* started) {
    // Copied so that the domain can be filled in, and because the caller's description may be gone
    // once this returns; the tasks read the copy in the Responder.
    ServiceDescription d = given;
    if (d.instance.empty()) return Error{"Missing service instance name"};
    if (d.serviceType.empty()) return Error{"Missing service name"};
    if (d.host.empty()) return Error{"Missing host name"};
    if (d.domain.empty()) d.domain = "local";
    if (d.port == 0) return Error{"Missing port"};
    // Built without addresses to test the description early. refreshAddresses depends on this
    // having succeeded.
    auto records = buildServiceRecords(d, {});
    if (!records) return Error{"Service record data too long or port out of range"};

    auto r = std::make_shared<Responder>();
    r->description = d;
    r->everywhere = std::move(*records);
    r->families[0].v6 = false;
    r->families[1].v6 = true;
    // Both timers must exist before refreshAddresses runs, as it cancels this one when it finds
    // addresses to publish.
    r->addressesChanged.emplace(loop);
    r->refreshTimer.emplace(loop);
    bool anyOpen = false;
    for (auto& family : r->families) {
        if (const auto ec = openSocket(loop, family)) {
            logEvent("mDNS: could not open the", familyName(family.v6), "socket on port 5353:", errorText(ec));
            continue;
        }
        anyOpen = true;
    }
    if (!anyOpen) return Error{"No UDP port 5353 could be bound, for IPv4 or IPv6"};

    // Joined here so that a total failure can be reported. The first refreshAddresses below sees
    // its interfaces as new and calls this again, which retries just the joins that failed.
    joinNewInterfaces(*r);
    const bool anyJoined = std::any_of(r->families.begin(), r->families.end(),
                                       [](const FamilySocket& f) { return !f.joinedInterfaces.empty(); });
    if (!anyJoined) return Error{"Failed to join multicast group on all interfaces!"};
    refreshAddresses(*r);

    for (std::size_t i = 0; i < r->families.size(); ++i)
        if (r->families[i].socket) boost::asio::co_spawn(loop, readQueries(r, i, tasks), boost::asio::detached);
    boost::asio::co_spawn(loop, keepAddresses(r, tasks), boost::asio::detached);
    boost::asio::co_spawn(loop, probeAndAnnounce(r, tasks), boost::asio::detached);
    // Stored last, so a handle appears only for a responder that has started.
    if (started != nullptr) *started = r;
    return std::nullopt;
}

// Leaves the tasks running; stopResponder is the separate step that ends them.
void sayGoodbye(Responder& r) {
    if (r.stopped) return;
    sendOnEveryInterface(r, [&r](unsigned index) { return response(goodbyeSet(r.recordsFor(index))); }, "goodbye");
}

// Sets the flag before closing and cancelling, so each task that this wakes finds it set and ends.
// The sockets are closed but not reset, because suspended readers still refer to them. Like
// everything that touches the Responder, it belongs on the loop's thread.
void stopResponder(Responder& r) {
    if (r.stopped) return;
    r.stopped = true;
    for (auto& family : r.families) {
        boost::system::error_code ignored;
        if (family.socket) family.socket->close(ignored);
    }
    r.addressesChanged->cancel();
    r.refreshTimer->cancel();
}

}  // namespace kavra::mdns
