#include "view/stream/upstream.hpp"

#include <algorithm>
#include <variant>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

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
        : socket(executor), backoffTimer(executor), connectTimer(executor), addresses(std::move(addresses)),
          port(port), sink(&sink), onState(std::move(onState)), timing(timing), backoff(timing.firstBackoff) {}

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

// Reads the stream until it ends or fails; true if any bytes came.
asio::awaitable<bool> readStream(Link link) {
    bool delivered = false;
    for (;;) {
        const std::span<std::byte> space = link->framer.space();
        auto [error, bytes] = co_await link->socket.async_read_some(asio::buffer(space.data(), space.size()), asTuple);
        if (link->stopped || error) break;
        if (!delivered) {
            delivered = true;
            link->enter(UpstreamState::live);
            if (link->stopped) break;
        }
        link->framer.filled(bytes, *link);
    }
    boost::system::error_code ignored;
    link->socket.close(ignored);
    // What was kept belongs to the stream that ended; the next connection is a new one.
    link->framer.reset();
    link->keeper.reset();
    co_return delivered;
}

asio::awaitable<void> keepConnected(Link link) {
    while (!link->stopped) {
        const bool connected = co_await connectToCamera(link);
        if (connected) {
            const bool delivered = co_await readStream(link);
            if (delivered) link->backoff = link->timing.firstBackoff;
        }
        if (link->stopped) break;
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

}  // namespace kavra::view
