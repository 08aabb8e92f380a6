#include "view/http/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <map>
#include <string>
#include <sys/socket.h>
#include <utility>
#include <vector>

#include "shared/base/as_tuple.hpp"
#include "shared/base/rate_limited_line.hpp"
#include "shared/distribution/peer_address.hpp"
#include "view/http/file_sender.hpp"
#include "view/http/response.hpp"

namespace kavra::view {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// After an error answer, how long the client may go on sending (a body nobody reads)
// before the connection closes: closing with unread bytes would reset it and could take
// the answer with it.
constexpr auto lingerAfterAnswer = std::chrono::seconds(2);
constexpr std::size_t lingerBytes = 64 * 1024;
constexpr auto acceptRetryPause = std::chrono::milliseconds(100);

}  // namespace

// What the accept loop and the sessions share; it outlives the server while they run.
struct ServerState {
    Site& site;
    ServerLimits limits;
    std::size_t sessions = 0;
    std::shared_ptr<tcp::acceptor> acceptor;
    // Connections whose request's head has not all come, by peer address.
    std::map<asio::ip::address, std::size_t> unfinished;
    RateLimitedLine tooManyUnfinished;
};

namespace {

using State = std::shared_ptr<ServerState>;

std::string peerOf(tcp::socket& socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(socket.native_handle(), reinterpret_cast<sockaddr*>(&address), &length) < 0) return "?";
    return formatPeerAddress(address);
}

// Counts a session for as long as its coroutine runs.
struct SessionCount {
    explicit SessionCount(ServerState& state) : state(state) { ++state.sessions; }
    ~SessionCount() { --state.sessions; }
    SessionCount(const SessionCount&) = delete;
    SessionCount& operator=(const SessionCount&) = delete;
    ServerState& state;
};

// Writes the answer, then lets the client finish sending before the connection closes.
asio::awaitable<void> answerAndClose(beast::tcp_stream& stream, std::string text, Clock::duration time) {
    stream.expires_after(time);
    auto [written, bytes] = co_await asio::async_write(stream, asio::buffer(text), asTuple);
    if (written) co_return;
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(lingerAfterAnswer);
    std::vector<char> sink(4096);
    for (std::size_t read = 0; read < lingerBytes;) {
        auto [error, n] = co_await stream.async_read_some(asio::buffer(sink), asTuple);
        if (error) break;
        read += n;
    }
}

// The peer's address, IPv4 also when it came mapped on the dual-stack socket; the
// unspecified address when the peer is already gone.
asio::ip::address addressOf(const tcp::socket& socket) {
    boost::system::error_code error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    if (error) return {};
    const asio::ip::address address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

// Counts a connection as unfinished from its accept until its request's head has come
// (or it has ended); moved from the accept loop into the session, so that connections
// accepted before their sessions start are counted already.
class Unfinished {
public:
    Unfinished(State state, asio::ip::address address) : state_(std::move(state)), address_(address) {
        ++state_->unfinished[address];
    }
    Unfinished(Unfinished&& other) noexcept
        : state_(std::move(other.state_)), address_(other.address_) {}
    Unfinished& operator=(Unfinished&&) = delete;
    ~Unfinished() { finish(); }

    void finish() {
        if (!state_) return;
        const auto found = state_->unfinished.find(address_);
        if (--found->second == 0) state_->unfinished.erase(found);
        state_.reset();
    }

private:
    // Shared: the session's frame may go with its parameters in any order.
    State state_;
    asio::ip::address address_;
};

asio::awaitable<void> session(State state, tcp::socket socket, Unfinished unfinished) {
    SessionCount counted(*state);
    const int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string peer = peerOf(socket);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(state->limits.maxHeaderBytes));
    // The whole request within the time, however it trickles in.
    stream.expires_after(state->limits.requestTime);
    auto [error, bytes] = co_await http::async_read_header(stream, buffer, parser, asTuple);
    unfinished.finish();
    if (error == http::error::header_limit) {
        co_await answerAndClose(stream, errorResponse(431), state->limits.requestTime);
        co_return;
    }
    if (error == beast::error::timeout || error == http::error::end_of_stream || error == asio::error::eof ||
        error == asio::error::connection_reset) {
        co_return;
    }
    if (error) {
        co_await answerAndClose(stream, errorResponse(400), state->limits.requestTime);
        co_return;
    }
    const http::request<http::empty_body>& request = parser.get();
    Request asked;
    asked.method = request.method_string();
    asked.target = request.target();
    // Two Hosts name no one host: as good as none.
    if (request.count(http::field::host) == 1) asked.host = request.find(http::field::host)->value();
    // Two Origins are nobody's own: as good as a foreign one.
    if (const std::size_t origins = request.count(http::field::origin); origins == 1) {
        asked.origin = request.find(http::field::origin)->value();
    } else if (origins > 1) {
        asked.origin = std::string_view{};
    }
    asked.webSocketUpgrade = beast::websocket::is_upgrade(request);
    const Answer answer = state->site.answer(asked);
    switch (answer.kind) {
    case Answer::Kind::reply:
        co_await answerAndClose(stream, answer.reply, state->limits.requestTime);
        co_return;
    case Answer::Kind::recording:
        stream.expires_never();
        co_await sendFileRanges(stream.socket(), answer.reply, answer.ranges, SendPace{answer.paced}, answer.follow);
        co_return;
    case Answer::Kind::liveTs:
    case Answer::Kind::events:
        stream.expires_never();
        break;
    case Answer::Kind::liveWs: {
        // Beast writes the handshake's answer, in the time left; the frames after it are
        // the hub's.
        beast::websocket::stream<beast::tcp_stream&> webSocket(stream);
        webSocket.set_option(beast::websocket::stream_base::decorator(
            [](beast::websocket::response_type& response) { response.set(http::field::server, "kavra-view"); }));
        auto [accepted] = co_await webSocket.async_accept(request, asTuple);
        if (accepted) co_return;
        stream.expires_never();
        break;
    }
    }
    state->site.hand(answer, stream.release_socket(), std::move(peer));
}

asio::awaitable<void> acceptConnections(State state) {
    const std::shared_ptr<tcp::acceptor> acceptor = state->acceptor;
    asio::steady_timer pause(acceptor->get_executor());
    for (;;) {
        auto [error, socket] = co_await acceptor->async_accept(asTuple);
        if (error == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        if (error) {
            // Out of descriptors, most likely: try again once some have gone.
            pause.expires_after(acceptRetryPause);
            co_await pause.async_wait(asTuple);
            continue;
        }
        if (state->sessions + state->site.connections() >= state->limits.maxConnections) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        const asio::ip::address from = addressOf(socket);
        if (const auto found = state->unfinished.find(from);
            found != state->unfinished.end() && found->second >= state->limits.maxUnfinishedPerAddress) {
            state->tooManyUnfinished.logEvent("Too many unfinished requests from", from.to_string() + ":",
                                              "closing its new connections");
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        Unfinished counted(state, from);
        asio::co_spawn(acceptor->get_executor(), session(state, std::move(socket), std::move(counted)),
                       asio::detached);
    }
}

}  // namespace

HttpServer::HttpServer(Site& site, ServerLimits limits) : state_(std::make_shared<ServerState>(ServerState{site, limits, 0, {}, {}, RateLimitedLine()})) {}

HttpServer::~HttpServer() {
    if (state_->acceptor) {
        boost::system::error_code ignored;
        state_->acceptor->close(ignored);
    }
}

void HttpServer::serve(tcp::acceptor acceptor) {
    state_->acceptor = std::make_shared<tcp::acceptor>(std::move(acceptor));
    asio::co_spawn(state_->acceptor->get_executor(), acceptConnections(state_), asio::detached);
}

std::size_t HttpServer::sessions() const { return state_->sessions; }

}  // namespace kavra::view
