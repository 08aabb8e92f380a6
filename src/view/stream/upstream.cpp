#include "view/stream/upstream.hpp"

#include <algorithm>
#include <variant>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "shared/base/as_tuple.hpp"
#include "view/stream/packet_framer.hpp"
#include "view/stream/stream_start.hpp"

namespace kavra::view {

namespace asio = boost::asio;
using asio::ip::tcp;

// The connection's state. The task holds it as well as the Upstream, so that it outlives
// an Upstream destroyed before the task has seen the stop.
struct UpstreamLink final : ChunkSink {
    UpstreamLink(asio::any_io_executor executor, std::vector<asio::ip::address> addresses, std::uint16_t port,
                 ChunkSink& sink, Upstream::StateObserver onState, UpstreamTiming timing)
        : socket(executor), backoffTimer(executor), connectTimer(executor), silenceTimer(executor),
          addresses(std::move(addresses)), port(port), sink(&sink), onState(std::move(onState)), timing(timing),
          backoff(timing.firstBackoff) {}

    void publish(const Chunk& chunk) override {
        if (stopped) return;
        keeper.take(chunk);
        sink->publish(chunk);
    }

    void enter(UpstreamState next) {
        if (next == state || stopped) return;
        state = next;
        if (onState) onState(next);
    }

    tcp::socket socket;
    asio::steady_timer backoffTimer;
    asio::steady_timer connectTimer;
    asio::steady_timer silenceTimer;
    Clock::time_point silentAfter;  // moved on by every read
    int failures = 0;  // rounds in a row that brought no bytes
    Upstream::DoubtObserver onUnreachable;
    std::vector<asio::ip::address> addresses;
    std::uint16_t port;
    ChunkSink* sink;
    Upstream::StateObserver onState;
    UpstreamTiming timing;
    Clock::duration backoff;
    PacketFramer framer;
    StreamStart keeper;
    UpstreamState state = UpstreamState::connecting;
    bool stopped = false;
};

namespace {

using Link = std::shared_ptr<UpstreamLink>;

// Ends once silentAfter has passed with nothing to read; reads move the deadline on, so
// it sleeps until the deadline and looks again. It runs beside the reads of one connection
// under `||` (readStream), so whichever ends first cancels the other, and no wait of an
// old connection outlives it.
asio::awaitable<void> watchSilence(Link link) {
    for (;;) {
        // Bytes waiting in the kernel mean a loop too busy to read them, not a silent
        // camera: look again shortly.
        boost::system::error_code ignored;
        const auto now = Clock::now();
        if (now >= link->silentAfter && link->socket.available(ignored) == 0) co_return;
        link->silenceTimer.expires_at(std::max(link->silentAfter, now + std::chrono::milliseconds(100)));
        const auto [error] = co_await link->silenceTimer.async_wait(asTuple);
        if (error) co_return;
    }
}

// Probes after a few idle seconds, so that a dead path ends the connection in the kernel
// too, well before the two hours of its defaults. Best effort: the silence time-out
// stands without it.
void keepAlive(tcp::socket& socket) {
    const int fd = socket.native_handle();
    const int on = 1, idle = 5, interval = 2, count = 3;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// One connect to one address, under the connect time-out: whichever of the two ends first
// cancels the other, so a late time-out can never close a later connection.
asio::awaitable<bool> connectTo(Link link, asio::ip::address address) {
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code error;
    link->socket = tcp::socket(link->socket.get_executor());
    link->socket.open(address.is_v4() ? tcp::v4() : tcp::v6(), error);
    if (error) co_return false;
    link->connectTimer.expires_after(link->timing.connectTimeout);
    const std::variant<std::tuple<boost::system::error_code>, std::tuple<boost::system::error_code>> first =
        co_await (link->socket.async_connect(tcp::endpoint(address, link->port), asTuple) ||
                  link->connectTimer.async_wait(asTuple));
    const bool timedOut = first.index() == 1;
    if (timedOut || std::get<0>(std::get<0>(first))) {
        boost::system::error_code ignored;
        link->socket.close(ignored);
        co_return false;
    }
    link->socket.set_option(tcp::no_delay(true), error);
    keepAlive(link->socket);
    co_return true;
}

// Tries the addresses in order until one connects.
asio::awaitable<bool> connectToCamera(Link link) {
    // A copy: moveTo() may change the list while a connect is under way.
    const std::vector<asio::ip::address> addresses = link->addresses;
    for (const auto& address : addresses) {
        const bool connected = co_await connectTo(link, address);
        if (link->stopped) co_return false;
        if (connected) co_return true;
    }
    co_return false;
}

// Reads the stream until it ends or fails; `delivered` says whether any bytes came.
asio::awaitable<void> readBytes(Link link, std::shared_ptr<bool> delivered) {
    for (;;) {
        const std::span<std::byte> space = link->framer.space();
        auto [error, bytes] = co_await link->socket.async_read_some(asio::buffer(space.data(), space.size()), asTuple);
        if (link->stopped || error) co_return;
        link->silentAfter = Clock::now() + link->timing.silenceTimeout;
        if (!*delivered) {
            *delivered = true;
            link->enter(UpstreamState::live);
            if (link->stopped) co_return;
        }
        link->framer.filled(bytes, *link);
    }
}

// Reads one connection until it ends, fails or falls silent; true if any bytes came.
asio::awaitable<bool> readStream(Link link) {
    using namespace asio::experimental::awaitable_operators;
    const auto delivered = std::make_shared<bool>(false);
    link->silentAfter = Clock::now() + link->timing.silenceTimeout;
    co_await (readBytes(link, delivered) || watchSilence(link));
    boost::system::error_code ignored;
    link->socket.close(ignored);
    // What was kept belongs to the stream that ended; the next connection is a new one.
    link->framer.reset();
    link->keeper.reset();
    co_return *delivered;
}

// Counts a round that brought no bytes, and says so when there have been enough in a
// row: a camera that died without a goodbye fails every round while discovery still
// lists it.
void roundFailed(const Link& link) {
    const int every = std::max(link->timing.failuresBeforeDoubt, 1);
    if (++link->failures % every == 0 && link->onUnreachable) link->onUnreachable();
}

asio::awaitable<void> keepConnected(Link link) {
    while (!link->stopped) {
        const bool connected = co_await connectToCamera(link);
        bool delivered = false;
        if (connected) delivered = co_await readStream(link);
        if (link->stopped) break;
        if (delivered) {
            link->backoff = link->timing.firstBackoff;
            link->failures = 0;
        } else {
            roundFailed(link);
            if (link->stopped) break;
        }
        link->enter(UpstreamState::reconnecting);
        link->backoffTimer.expires_after(link->backoff);
        link->backoff = std::min(link->backoff * 2, link->timing.longestBackoff);
        // Cut short by moveTo() or stop().
        co_await link->backoffTimer.async_wait(asTuple);
    }
}

}  // namespace

std::string_view stateName(UpstreamState state) {
    switch (state) {
    case UpstreamState::connecting:
        return "connecting";
    case UpstreamState::live:
        return "live";
    case UpstreamState::reconnecting:
        return "reconnecting";
    }
    return "reconnecting";
}

Upstream::Upstream(asio::any_io_executor executor, std::vector<asio::ip::address> addresses, std::uint16_t port,
                   ChunkSink& sink, StateObserver onState, UpstreamTiming timing)
    : link_(std::make_shared<UpstreamLink>(std::move(executor), std::move(addresses), port, sink, std::move(onState),
                                           timing)) {}

Upstream::~Upstream() { stop(); }

void Upstream::start() { asio::co_spawn(link_->socket.get_executor(), keepConnected(link_), asio::detached); }

void Upstream::stop() {
    if (link_->stopped) return;
    link_->stopped = true;
    boost::system::error_code ignored;
    link_->socket.close(ignored);
    link_->connectTimer.cancel();
    link_->silenceTimer.cancel();
    link_->backoffTimer.cancel();
}

void Upstream::moveTo(std::vector<asio::ip::address> addresses, std::uint16_t port) {
    link_->addresses = std::move(addresses);
    link_->port = port;
    link_->backoff = link_->timing.firstBackoff;
    link_->backoffTimer.cancel();
}

UpstreamState Upstream::state() const { return link_->state; }

const StreamStart& Upstream::streamStart() const { return link_->keeper; }

void Upstream::onUnreachable(DoubtObserver observer) { link_->onUnreachable = std::move(observer); }

}  // namespace kavra::view
