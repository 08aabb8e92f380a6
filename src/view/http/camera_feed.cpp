/*
 * Shares one upstream connection to a camera among its viewers and its recorder. Chunks come from
 * the upstream into publish() and go on to the recorder and the two hubs. Viewers and record()
 * open the upstream through openUpstream(); the hubs' client counts drive the linger timer that
 * closes it again. After retire() it is not opened any more.
 */
#include "view/http/camera_feed.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "view/http/websocket_reader.hpp"
#include "view/stream/stream_start.hpp"

namespace kavra::view {

std::vector<Chunk> quickStartPieces(std::string_view head, const std::vector<Chunk>& chunks) {
    std::vector<Chunk> pieces;
    std::vector<std::byte> piece(reinterpret_cast<const std::byte*>(head.data()),
                                 reinterpret_cast<const std::byte*>(head.data()) + head.size());
    for (const Chunk& chunk : chunks) {
        std::span<const std::byte> bytes = chunk->bytes();
        while (!bytes.empty()) {
            // The inner minimum keeps the subtraction from wrapping below zero when the head alone
            // exceeds a piece. With a head of 100 bytes and a chunk of 307200, the first round
            // takes 262044 and fills the piece; the remaining 45156 go into the next.
            const std::size_t taken =
                std::min(bytes.size(), quickStartPieceBytes - std::min(piece.size(), quickStartPieceBytes));
            // As bytes is not empty here, zero means the piece is full: it is sent off and the
            // same bytes are tried again.
            if (taken == 0) {
                pieces.push_back(makeChunk(piece));
                piece.clear();
                continue;
            }
            piece.insert(piece.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
            bytes = bytes.subspan(taken);
        }
    }
    if (!piece.empty()) pieces.push_back(makeChunk(piece));
    return pieces;
}

CameraFeed::CameraFeed(boost::asio::any_io_executor executor, const Camera& camera, FeedTiming timing,
                       std::function<void()> onChange)
    : executor_(executor), camera_(camera), timing_(timing), onChange_(std::move(onChange)),
      httpHub_(nullptr, timing.writeDeadline), webSocketHub_(nullptr, timing.writeDeadline), lingerTimer_(executor) {
    httpHub_.onClientCount([this](std::size_t) { viewersChanged(); });
    webSocketHub_.onClientCount([this](std::size_t) { viewersChanged(); });
}

CameraFeed::~CameraFeed() {
    // No chunk reaches the hubs once the upstream has stopped; the hubs then close their
    // viewers as they go.
    if (upstream_) upstream_->stop();
    lingerTimer_.cancel();
}

void CameraFeed::watchOverHttp(boost::asio::ip::tcp::socket socket, std::string peer, std::string_view head) {
    if (retired_) return;  // the socket closes here
    // Must come before quickStart(), which reads from upstream_ without a check. It also ends a
    // linger under way, so a returning viewer finds the old stream and its kept bytes.
    openUpstream();
    const std::vector<Chunk> first = quickStart(head);
    httpHub_.join(std::move(socket), std::move(peer), first);
}

void CameraFeed::watchOverWebSocket(boost::asio::ip::tcp::socket socket, std::string peer) {
    if (retired_) return;
    openUpstream();
    std::vector<Chunk> first;
    // No head is passed, as the handshake's response has already gone out; each piece becomes a
    // frame of its own.
    for (const Chunk& piece : quickStart({})) first.push_back(webSocketFrame(piece->bytes()));
    std::shared_ptr<Client> client = webSocketHub_.join(std::move(socket), std::move(peer), first);
    boost::asio::co_spawn(executor_, readWebSocketViewer(webSocketHub_, std::move(client)), boost::asio::detached);
}

std::vector<Chunk> CameraFeed::quickStart(std::string_view head) const {
    return quickStartPieces(head, upstream_->streamStart().snapshot());
}

void CameraFeed::record(RecordingStore& store) {
    if (retired_ || recorder_) return;
    // Made before the upstream opens, so the recorder is there for its first chunk. A second call
    // changes nothing.
    recorder_ = std::make_unique<CameraRecorder>(store, camera_.id);
    openUpstream();
}

void CameraFeed::moveTo(const Camera& camera) {
    // Kept even without an upstream, because the next openUpstream() connects to what is stored
    // here.
    camera_ = camera;
    if (upstream_) upstream_->moveTo(camera.addresses, camera.port);
}

// Sets the flag first, so that no later call opens the upstream again. Viewers already in the hubs
// are not dropped here, and onChange_ is not called directly.
void CameraFeed::retire() {
    retired_ = true;
    ++lingerRound_;
    lingerTimer_.cancel();
    if (upstream_) upstream_->stop();
    upstream_.reset();
    recorder_.reset();
}

std::string_view CameraFeed::state() const {
    if (!upstream_) return "idle";
    return upstream_->state() == UpstreamState::live ? "live" : "reconnecting";
}

void CameraFeed::publish(const Chunk& chunk) {
    // upstream_ is set here, since chunks come only from it.
    if (recorder_) recorder_->take(chunk, upstream_->streamStart());
    httpHub_.publish(chunk);
    // Framing costs a copy of the chunk: only for somebody.
    if (webSocketHub_.connections() > 0) webSocketFrames_.publish(chunk);
}

void CameraFeed::openUpstream() {
    // Done even when the upstream is already open: a linger wait may be running, and it must not
    // close the connection under a new viewer.
    ++lingerRound_;
    lingerTimer_.cancel();
    if (upstream_) return;
    upstream_ = std::make_unique<Upstream>(executor_, camera_.addresses, camera_.port, static_cast<ChunkSink&>(*this),
                                           [this](UpstreamState state) { upstreamChanged(state); }, timing_.upstream);
    upstream_->onUnreachable([this] {
        // Looked up at the time of the call, so the observer may be set after the upstream has
        // opened.
        if (onUnreachable_) onUnreachable_(camera_);
    });
    upstream_->start();
    onChange_();
}

void CameraFeed::upstreamChanged(UpstreamState state) {
    // The connection ended: what comes next is a new stream, in a segment of its own.
    if (state != UpstreamState::live && recorder_) recorder_->streamEnded();
    onChange_();
}

// Counts both hubs together: the last HTTP viewer leaving starts no linger while a WebSocket
// viewer remains.
void CameraFeed::viewersChanged() {
    if (viewers() > 0) {
        ++lingerRound_;
        lingerTimer_.cancel();
        return;
    }
    lingerTimer_.expires_after(timing_.linger);
    // Cancelling cannot recall a handler already queued without an error. If this wait is round 7
    // and a viewer comes, the count goes to 8 and the late handler does nothing.
    lingerTimer_.async_wait([weak = weak_from_this(), round = ++lingerRound_](const boost::system::error_code& error) {
        const std::shared_ptr<CameraFeed> feed = weak.lock();
        if (!error && feed && feed->lingerRound_ == round) feed->lingerEnded();
    });
}

void CameraFeed::lingerEnded() {
    // The timer also runs for a recorded camera once its viewers have gone; the check of recorder_
    // is what keeps that upstream open.
    if (viewers() > 0 || !upstream_ || recorder_) return;
    upstream_->stop();
    upstream_.reset();
    // Told after the reset, so that state() already says "idle".
    onChange_();
}

}  // namespace kavra::view
