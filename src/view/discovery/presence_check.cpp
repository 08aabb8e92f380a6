/*
 * Asks by multicast whether a service still answers, and tells its owner yes or no once. The
 * constructor picks the interfaces and starts the state, which sends an SRV query on each of them,
 * repeats it on a timer and reads replies between askings. The first matching reply ends the check
 * with true; running out of askings ends it with false. Pending handlers hold the state by
 * shared_ptr, so it can outlive the PresenceCheck, whose destructor stops it and silences the
 * callback. Nothing is locked: the handlers and the owner have to share one thread.
 */
#include "view/discovery/presence_check.hpp"

#include "shared/zeroconf/mdns/datagram_io.hpp"
#include "shared/zeroconf/mdns/link_prefixes.hpp"

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <span>
#include <optional>
#include <set>

namespace kavra::view {

namespace {

namespace ip = boost::asio::ip;
constexpr std::uint16_t mdnsPort = 5353;

bool inPrefix(const ip::address& address, const mdns::InterfacePrefix& prefix) {
    if (address.is_v4() != prefix.address.is_v4()) return false;
    // Both sides become 16 bytes so that one loop serves both families. The mapped form puts 96
    // bits in front of an IPv4 address, so a /24 compares 120 bits.
    const auto a = address.is_v4() ? ip::make_address_v6(ip::v4_mapped, address.to_v4()).to_bytes() : address.to_v6().to_bytes();
    const auto p = prefix.address.is_v4() ? ip::make_address_v6(ip::v4_mapped, prefix.address.to_v4()).to_bytes()
                                          : prefix.address.to_v6().to_bytes();
    const unsigned bits = prefix.prefixLength + (address.is_v4() ? 96 : 0);
    for (unsigned i = 0; i < bits && i < 128; ++i) {
        const unsigned byte = i / 8;
        // Bits count from the high end of a byte: bit 10 is byte 1, mask 0x20.
        const unsigned mask = 0x80u >> (i % 8);
        if ((a[byte] & mask) != (p[byte] & mask)) return false;
    }
    return true;
}

// The interfaces the camera's addresses are on: the zone of a link-local IPv6 address, or
// the interfaces with a prefix holding the address. None found: routing chooses.
std::set<unsigned> interfacesOf(const std::vector<ip::address>& addresses) {
    std::set<unsigned> found;
    const auto prefixes = mdns::readInterfacePrefixes();
    for (const auto& address : addresses) {
        // The zone names the interface outright. Without one, a link-local prefix may match on
        // several interfaces, and each is asked.
        if (address.is_v6() && address.to_v6().is_link_local() && address.to_v6().scope_id() != 0) {
            found.insert(static_cast<unsigned>(address.to_v6().scope_id()));
            continue;
        }
        if (!prefixes) continue;
        for (const auto& prefix : *prefixes)
            if (inPrefix(address, prefix)) found.insert(prefix.interfaceIndex);
    }
    if (found.empty()) found.insert(0);
    return found;
}

}  // namespace

struct PresenceCheckState : std::enable_shared_from_this<PresenceCheckState> {
    PresenceCheckState(boost::asio::io_context& loop, mdns::DnsName name, PresenceCheck::Done tell)
        : service(std::move(name)), done(std::move(tell)), v4(loop), v6(loop), timer(loop) {}

    void open(ip::udp::socket& socket, const ip::udp& family) {
        boost::system::error_code ec;
        socket.open(family, ec);
        if (ec) return;
        if (family == ip::udp::v6()) socket.set_option(ip::v6_only(true), ec);
        socket.set_option(ip::multicast::hops(255), ec);
        socket.set_option(ip::multicast::enable_loopback(true), ec);  // a camera on this very host
        // read receives until the socket has nothing left; on a blocking socket that last call
        // would hold up the loop.
        socket.non_blocking(true, ec);
        // Port 0 takes a free port instead of 5353, so mDNS responders answer straight to it by
        // unicast and no group has to be joined.
        socket.bind(ip::udp::endpoint(family, 0), ec);
        if (ec) socket.close(ec);
    }

    void start() {
        open(v4, ip::udp::v4());
        open(v6, ip::udp::v6());
        mdns::DnsMessage message;
        message.questions.push_back({service, mdns::typeSrv, mdns::classIn});
        if (auto bytes = mdns::encodeMessage(message, mdns::Compression::off)) query = std::move(*bytes);
        listen(v4);
        listen(v6);
        ask();
    }

    void ask() {
        if (finished) return;
        // The count is tested before sending, so the last query also gets a full askEvery to be
        // answered: with two askings, queries go at 0 and 1 intervals and false comes at 2.
        if (asked++ == PresenceCheck::askings) return finish(false);
        static const ip::udp::endpoint group4(ip::make_address("224.0.0.251"), mdnsPort);
        static const ip::udp::endpoint group6(ip::make_address("ff02::fb"), mdnsPort);
        for (unsigned interface : interfaces) {
            if (v4.is_open()) mdns::sendDatagram(v4, query, group4, interface);
            if (v6.is_open()) mdns::sendDatagram(v6, query, group6, interface);
        }
        timer.expires_after(PresenceCheck::askEvery);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->ask();
        });
    }

    void listen(ip::udp::socket& socket) {
        if (!socket.is_open()) return;
        socket.async_wait(ip::udp::socket::wait_read,
                          [self = shared_from_this(), &socket](const boost::system::error_code& ec) {
                              // Closing the socket ends the wait with an error, but a wait that
                              // had already succeeded may still be queued; finished catches that
                              // one.
                              if (!ec && !self->finished) self->read(socket);
                          });
    }

    void read(ip::udp::socket& socket) {
        std::array<std::uint8_t, 9000> buffer;
        // A few datagrams a turn: whatever else the link sends here must not hold the loop.
        for (int n = 0; n < 16; ++n) {
            ip::udp::endpoint from;
            boost::system::error_code ec;
            const std::size_t size = socket.receive_from(boost::asio::buffer(buffer), from, 0, ec);
            if (ec) break;
            if (answers(std::span<const std::uint8_t>(buffer.data(), size))) return finish(true);
        }
        listen(socket);
    }

    bool answers(std::span<const std::uint8_t> bytes) const {
        const auto decoded = mdns::decodeMessage(bytes);
        if (!decoded.message || (decoded.message->flags & mdns::flagResponse) == 0) return false;
        // A responder may put the SRV in either section, so both are searched.
        for (const auto* section : {&decoded.message->answers, &decoded.message->additionals})
            for (const auto& record : *section)
                if (record.type == mdns::typeSrv && mdns::sameName(record.name, service)) return true;
        return false;
    }

    void finish(bool answered) {
        if (finished) return;
        stop();
        // Whoever is told may destroy the check, and with it `done`.
        const PresenceCheck::Done tell = std::move(done);
        // A moved-from std::function may still hold something, so it is emptied outright.
        done = nullptr;
        if (tell) tell(answered);
    }

    void stop() {
        finished = true;
        boost::system::error_code ec;
        timer.cancel();
        v4.close(ec);
        v6.close(ec);
    }

    mdns::DnsName service;
    PresenceCheck::Done done;
    std::set<unsigned> interfaces;
    std::vector<std::uint8_t> query;
    ip::udp::socket v4;
    ip::udp::socket v6;
    boost::asio::steady_timer timer;
    int asked = 0;
    bool finished = false;
};

PresenceCheck::PresenceCheck(boost::asio::io_context& loop, mdns::DnsName service,
                             const std::vector<boost::asio::ip::address>& addresses, Done done)
    : state_(std::make_shared<PresenceCheckState>(loop, std::move(service), std::move(done))) {
    // Filled before start, which sends the first query at once over this set. start also needs the
    // shared_ptr to exist for shared_from_this, so it cannot move into the state's constructor.
    state_->interfaces = interfacesOf(addresses);
    state_->start();
}

PresenceCheck::~PresenceCheck() {
    state_->done = nullptr;
    state_->stop();
}

}  // namespace kavra::view
