#include "view/discovery/mdns_browser.hpp"

#include "shared/base/as_tuple.hpp"
#include "shared/base/error_text.hpp"
#include "shared/base/log.hpp"
#include "shared/base/rate_limited_line.hpp"
#include "shared/zeroconf/mdns/datagram_io.hpp"
#include "shared/zeroconf/mdns/link_prefixes.hpp"
#include "shared/zeroconf/mdns/mdns_group.hpp"
#include "shared/zeroconf/mdns/mdns_sockets.hpp"
#include "shared/zeroconf/mdns/query_answering.hpp"
#include "view/discovery/browse_state.hpp"
#include "view/discovery/camera_address.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <set>

namespace kavra::view {

using boost::asio::ip::udp;

struct MdnsBrowserState {
    MdnsBrowserState(boost::asio::io_context& loop, CameraList& list, mdns::DnsName serviceType)
        : cameras(list), browse(std::move(serviceType), Clock::now()), wake(loop) {}

    CameraList& cameras;
    BrowseState browse;
    std::array<mdns::FamilySocket, 2> families;
    boost::asio::steady_timer wake;  // the query task's next event, or a change to act on
    std::set<std::string> published;  // instances this browser put in the list
    std::vector<mdns::InterfacePrefix> prefixes;  // to tell an answer from the link
    CameraAddressRule addressRule;                 // the same prefixes, and our own port
    // Anyone on the LAN can announce more cameras than are kept, or addresses no camera has.
    RateLimitedLine refused;
    RateLimitedLine unusable;
    std::uint64_t refusedSoFar = 0;
    bool stopped = false;
};

namespace {

constexpr std::size_t receiveBufferBytes = 9000;
// A reader's turn on the loop, as the responder's: at most this many datagrams, and no
// more once this much time has gone, then it goes to the back of the loop's queue. The
// loop also carries every camera's stream, which a flood from the LAN must not hold up.
constexpr int datagramsPerTurn = 4;
constexpr auto turnTime = std::chrono::microseconds(100);
// How often interfaces and their addresses are read again, as the responder does.
constexpr auto interfaceCheckInterval = std::chrono::seconds(1);

// The list told of the cameras the records changed since the last time.
void publish(MdnsBrowserState& s) {
    for (auto& [instance, camera] : s.browse.takeUpdates()) {
        if (camera) {
            s.cameras.put(std::move(*camera));
            s.published.insert(instance);
        } else {
            s.cameras.remove(instance);
            s.published.erase(instance);
        }
    }
    const std::uint64_t refused = s.browse.refusedInstances() + s.browse.cache().refused();
    if (refused != s.refusedSoFar) {
        s.refusedSoFar = refused;
        s.refused.logEvent("mDNS browser: the LAN announces more than", BrowseLimits{}.instances,
                           "cameras or their records; the newest are left out");
    }
}

bool usableAddress(MdnsBrowserState& s, const boost::asio::ip::address& address, std::uint16_t port,
                   unsigned interfaceIndex) {
    const AddressUse use = s.addressRule.judge(address, port, interfaceIndex);
    if (use == AddressUse::usable) return true;
    s.unusable.logEvent("mDNS browser: ignoring a camera address", address.to_string(), "port", port,
                        "(" + std::string(addressUseText(use)) + ")");
    return false;
}

void sendQuery(MdnsBrowserState& s, const mdns::DnsMessage& query) {
    const auto bytes = mdns::encodeMessage(query, mdns::Compression::on);
    if (!bytes) return;
    for (auto& family : s.families) {
        if (!family.socket) continue;
        for (const unsigned index : family.joinedInterfaces) {
            if (!mdns::canMulticast(*family.socket, index)) continue;
            // A full send buffer or a vanished interface loses one query; the next goes out.
            mdns::sendDatagram(*family.socket, *bytes, mdns::multicastGroup(family.v6, index), index);
        }
    }
}

// Takes the waiting datagrams for one turn; `changed` is set when the records changed.
// True when the turn ran out with datagrams perhaps still waiting.
bool takeTurn(MdnsBrowserState& s, mdns::FamilySocket& family, std::vector<std::uint8_t>& buffer, bool& changed) {
    const auto turnEnds = Clock::now() + turnTime;
    for (int taken = 0; taken < datagramsPerTurn; ++taken) {
        if (taken > 0 && Clock::now() >= turnEnds) return true;
        mdns::Datagram datagram;
        if (mdns::receiveDatagram(*family.socket, buffer, datagram)) return false;
        // Responses come from port 5353 (RFC 6762 section 6); anything else is not one.
        if (datagram.source.port() != mdns::mdnsPort) continue;
        // Nor is an answer from off the link (RFC 6762 section 11): it could name any host.
        if (!mdns::isOnLink(datagram.source.address(), datagram.interfaceIndex, s.prefixes)) continue;
        const auto decoded = mdns::decodeMessage(std::span(buffer.data(), datagram.size));
        if (!decoded.message) continue;
        if (s.browse.receive(*decoded.message, Clock::now(), datagram.interfaceIndex)) changed = true;
    }
    return true;
}

boost::asio::awaitable<void> readResponses(std::shared_ptr<MdnsBrowserState> s, std::size_t familyIndex) {
    mdns::FamilySocket& family = s->families[familyIndex];
    std::vector<std::uint8_t> buffer(receiveBufferBytes);
    while (!s->stopped) {
        auto [waitError] = co_await family.socket->async_wait(udp::socket::wait_read, asTuple);
        if (s->stopped) co_return;
        if (waitError) {
            logEvent("mDNS browser:", mdns::familyName(family.v6), "reader stopped:", errorText(waitError));
            co_return;
        }
        bool changed = false;
        const bool more = takeTurn(*s, family, buffer, changed);
        if (changed) {
            publish(*s);
            s->wake.cancel();  // a new instance may lack records to ask for at once
        }
        // A full turn: more may be waiting, and they wait behind the rest of the loop.
        if (more) co_await boost::asio::post(family.socket->get_executor(), boost::asio::use_awaitable);
    }
}

// Joins the group on interfaces that have appeared and reads the addresses again. A new
// interface's link has not been asked yet, so browsing starts over.
void checkInterfaces(MdnsBrowserState& s, Clock::time_point now) {
    if (auto read = mdns::readInterfacePrefixes(); read && *read != s.prefixes) {
        s.prefixes = std::move(*read);
        s.addressRule.prefixes = s.prefixes;
        s.browse.recheckAddresses(now);
        publish(s);
    }
    const auto joinedCount = [&s] {
        std::size_t count = 0;
        for (const auto& family : s.families) count += family.joinedInterfaces.size();
        return count;
    };
    const std::size_t before = joinedCount();
    mdns::joinNewInterfaces(s.families);
    if (joinedCount() > before) s.browse.restartBrowsing(now);
}

// Sends what is due, expires what is old, and sleeps until the next of those or the next
// look at the interfaces.
boost::asio::awaitable<void> askAndExpire(std::shared_ptr<MdnsBrowserState> s) {
    Clock::time_point nextCheck = Clock::now();
    while (!s->stopped) {
        const auto now = Clock::now();
        if (now >= nextCheck) {
            checkInterfaces(*s, now);
            nextCheck = now + interfaceCheckInterval;
        }
        if (s->browse.expire(now)) publish(*s);
        if (const auto query = s->browse.dueQuery(now)) sendQuery(*s, *query);
        s->wake.expires_at(std::min(s->browse.nextEvent(), nextCheck));
        co_await s->wake.async_wait(asTuple);
    }
}

}  // namespace

std::optional<Error> MdnsBrowser::start(boost::asio::io_context& loop, CameraList& cameras,
                                              std::unique_ptr<MdnsBrowser>& started, const std::string& serviceType,
                                              std::uint16_t ownPort) {
    mdns::DnsName type;
    for (std::size_t at = 0; at <= serviceType.size();) {
        const auto dot = std::min(serviceType.find('.', at), serviceType.size());
        type.push_back(serviceType.substr(at, dot - at));
        at = dot + 1;
    }
    type.push_back("local");
    auto s = std::make_shared<MdnsBrowserState>(loop, cameras, std::move(type));
    s->families[0].v6 = false;
    s->families[1].v6 = true;
    bool anyOpen = false;
    for (auto& family : s->families) {
        if (const auto ec = mdns::openSocket(loop, family)) {
            logEvent("mDNS browser: could not open the", mdns::familyName(family.v6), "socket on port 5353:",
                     errorText(ec));
            continue;
        }
        // Answers from a responder on this machine reach us only by the loop.
        boost::system::error_code ignored;
        family.socket->set_option(boost::asio::ip::multicast::enable_loopback(true), ignored);
        anyOpen = true;
    }
    if (!anyOpen) return Error{"No UDP port 5353 could be bound, for IPv4 or IPv6"};
    mdns::joinNewInterfaces(s->families);
    if (auto read = mdns::readInterfacePrefixes()) s->prefixes = std::move(*read);
    s->addressRule = {s->prefixes, ownPort};
    s->browse.setAddressCheck([state = s.get()](const boost::asio::ip::address& address, std::uint16_t port,
                                                unsigned interfaceIndex) {
        return usableAddress(*state, address, port, interfaceIndex);
    });
    for (std::size_t i = 0; i < s->families.size(); ++i)
        if (s->families[i].socket) boost::asio::co_spawn(loop, readResponses(s, i), boost::asio::detached);
    boost::asio::co_spawn(loop, askAndExpire(s), boost::asio::detached);
    started = std::make_unique<MdnsBrowser>(s);
    return std::nullopt;
}

MdnsBrowser::MdnsBrowser(std::shared_ptr<MdnsBrowserState> state) : state_(std::move(state)) {}

MdnsBrowser::~MdnsBrowser() {
    MdnsBrowserState& s = *state_;
    s.stopped = true;
    for (auto& family : s.families) {
        boost::system::error_code ignored;
        if (family.socket) family.socket->close(ignored);
    }
    s.wake.cancel();
    for (const std::string& instance : s.published) s.cameras.remove(instance);
    s.published.clear();
}

namespace {

// The second asking: one lost datagram must not take a live camera off the list.
boost::asio::awaitable<void> askAgain(std::shared_ptr<MdnsBrowserState> s, mdns::DnsMessage query) {
    boost::asio::steady_timer pause(s->wake.get_executor(), std::chrono::seconds(1));
    co_await pause.async_wait(asTuple);
    if (!s->stopped) sendQuery(*s, query);
}

}  // namespace

void MdnsBrowser::reconfirm(const std::string& instance) {
    MdnsBrowserState& s = *state_;
    if (s.stopped) return;
    mdns::DnsMessage query = s.browse.reconfirm(instance, Clock::now() + reconfirmWindow);
    sendQuery(s, query);
    boost::asio::co_spawn(s.wake.get_executor(), askAgain(state_, std::move(query)), boost::asio::detached);
    s.wake.cancel();  // the records' new deadline may come before the loop's next wake
}

}  // namespace kavra::view
