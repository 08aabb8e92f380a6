#include "shared/zeroconf/mdns/query_replies.hpp"

#include "shared/base/as_tuple.hpp"
#include "shared/base/clock.hpp"
#include "shared/base/error_text.hpp"
#include "shared/base/log.hpp"
#include "shared/zeroconf/mdns/datagram_io.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kavra::mdns {

using boost::asio::ip::udp;

namespace {

constexpr std::size_t receiveBufferBytes = 65536;

// A reader's turn on the loop: at most this many datagrams, and no more once this much time
// has gone. The loop also carries the video: under a flood of queries a reader that emptied
// its socket before letting go would keep the source's next chunk waiting for as long as
// the flood lasts. After a full turn the reader goes to the back of the loop's queue, behind
// whatever else is ready, and reads on when its turn comes.
constexpr int datagramsPerTurn = 4;
constexpr auto turnTime = std::chrono::microseconds(100);

void sendReply(Responder& r, FamilySocket& arrivalFamily, const Reply& reply) {
    const auto bytes = encodeMessage(reply.message, Compression::on);
    if (!bytes) {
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
                    const Datagram& d, Clock::time_point now) {
    if (d.source.port() == 0) return;
    const auto decoded = decodeMessage(bytes);
    if (!decoded.message) {
        r.undecodable.logEvent("mDNS: dropped a datagram from", d.source, "that does not decode:",
                               decodeErrorText(decoded.error));
        return;
    }
    const Arrival arrival{d.source, d.interfaceIndex, isOnLink(d.source.address(), d.interfaceIndex, r.prefixes)};
    if (const auto reply = answerQuery(*decoded.message, arrival, r.recordsFor(d.interfaceIndex), r.limits, now))
        sendReply(r, family, *reply);
}

// Reads and answers the waiting datagrams for one turn. True when the turn ran out with
// datagrams perhaps still waiting; false when the socket was empty or failed.
bool takeTurn(Responder& r, FamilySocket& family, std::vector<std::uint8_t>& buffer) {
    const auto turnEnds = Clock::now() + turnTime;
    for (int taken = 0; taken < datagramsPerTurn; ++taken) {
        if (r.stopped) return false;
        const Clock::time_point now = Clock::now();
        if (taken > 0 && now >= turnEnds) return true;
        Datagram d;
        const auto ec = receiveDatagram(*family.socket, buffer, d);
        if (ec == boost::asio::error::would_block) return false;
        if (ec) {
            logEvent("mDNS:", familyName(family.v6), "receive failed:", errorText(ec));
            return false;
        }
        handleDatagram(r, family, std::span(buffer.data(), d.size), d, now);
    }
    return true;
}

}  // namespace

boost::asio::awaitable<void> readQueries(std::shared_ptr<Responder> r, std::size_t familyIndex, TaskRegistry* tasks) {
    FamilySocket& family = r->families[familyIndex];
    auto entered = enterTask(tasks, std::string("mDNS reader, ") + familyName(family.v6), [&family] {
        return "waiting for a datagram on port 5353; groups joined on " +
               std::to_string(family.joinedInterfaces.size()) + " interfaces";
    });
    std::vector<std::uint8_t> buffer(receiveBufferBytes);
    while (!r->stopped) {
        auto [waitError] = co_await family.socket->async_wait(
            udp::socket::wait_read, asTuple);
        if (r->stopped) co_return;
        if (waitError) {
            logEvent("mDNS:", familyName(family.v6), "reader stopped:", errorText(waitError));
            co_return;
        }
        // A full turn: more may be waiting, and they wait behind the rest of the loop.
        if (takeTurn(*r, family, buffer)) co_await boost::asio::post(family.socket->get_executor(), boost::asio::use_awaitable);
    }
}

}  // namespace kavra::mdns
