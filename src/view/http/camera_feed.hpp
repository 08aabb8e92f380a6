// One camera as its viewers see it: while anybody watches, the one upstream connection
// to it, however many viewers there are; and two hubs, one for viewers of the raw stream
// over HTTP and one for WebSocket viewers, each with the server's slow-client rule. The
// bytes of the stream are the same for every viewer of one transport: the WebSocket
// viewers' frames are made once per chunk.
//
// A new viewer first gets what lets its player start at once: the stream's tables and the
// bytes since the last key frame, as the upstream keeps them. The upstream is opened by
// the first viewer and closed `linger` after the last viewer of both hubs has gone, so
// that a page that reloads keeps its stream; a recorded camera's upstream stays open.
//
// On the loop's thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/chunk_sink.hpp"
#include "shared/base/clock.hpp"
#include "shared/distribution/hub.hpp"
#include "view/discovery/camera.hpp"
#include "view/http/websocket_frames.hpp"
#include "view/record/camera_recorder.hpp"
#include "view/stream/upstream.hpp"

namespace kavra::view {

struct FeedTiming {
    Clock::duration linger = std::chrono::seconds(5);
    Clock::duration writeDeadline = Hub::defaultWriteDeadline;
    UpstreamTiming upstream;
};

// The largest chunk a new viewer's first bytes are cut into: the kept bytes can be a few
// megabytes, and the hub counts chunks, not bytes, towards a viewer's drop.
inline constexpr std::size_t quickStartPieceBytes = 256 * 1024;

// `head` and then the bytes of `chunks`, in chunks of at most quickStartPieceBytes (the
// head alone may make the first one a little larger).
std::vector<Chunk> quickStartPieces(std::string_view head, const std::vector<Chunk>& chunks);

class CameraFeed final : private ChunkSink, public std::enable_shared_from_this<CameraFeed> {
public:
    // `onChange` hears of each change of state(), on the loop.
    CameraFeed(boost::asio::any_io_executor executor, const Camera& camera, FeedTiming timing,
               std::function<void()> onChange);
    ~CameraFeed();
    CameraFeed(const CameraFeed&) = delete;
    CameraFeed& operator=(const CameraFeed&) = delete;

    // A viewer of the raw stream: `head` (the response's head) goes first, then the
    // stream from its quick start.
    void watchOverHttp(boost::asio::ip::tcp::socket socket, std::string peer, std::string_view head);
    // A viewer whose WebSocket handshake is done: the same, one binary message a chunk;
    // what the viewer sends is read beside it (websocket_reader.hpp).
    void watchOverWebSocket(boost::asio::ip::tcp::socket socket, std::string peer);

    // Records the camera from now on into `store`: the upstream opens, stays open whether
    // anybody watches or not, and reconnects by itself, until the camera leaves.
    void record(RecordingStore& store);
    bool recording() const { return recorder_ != nullptr; }

    // The camera's addresses or port changed: used from the next connection on.
    void moveTo(const Camera& camera);

    // The camera has left the list: the upstream closes, and a viewer that still comes
    // (its handshake was under way) is closed instead of opening it again.
    void retire();

    // "live", "reconnecting" (connecting or reconnecting), or "idle" (no upstream).
    std::string_view state() const;
    // Viewers in both fan-outs, and connections the hubs hold (dropped ones included).
    std::size_t viewers() const { return httpHub_.clientsTabled() + webSocketHub_.clientsTabled(); }
    std::size_t connections() const { return httpHub_.connections() + webSocketHub_.connections(); }
    bool upstreamOpen() const { return upstream_ != nullptr; }

    // Told, with the camera, when its upstream has failed to reach it several times in a
    // row, so that discovery can ask whether it is still there.
    void onUnreachable(std::function<void(const Camera&)> observer) { onUnreachable_ = std::move(observer); }

private:
    void publish(const Chunk& chunk) override;
    void openUpstream();
    void upstreamChanged(UpstreamState state);
    void viewersChanged();
    void lingerEnded();
    std::vector<Chunk> quickStart(std::string_view head) const;

    boost::asio::any_io_executor executor_;
    Camera camera_;
    FeedTiming timing_;
    std::function<void()> onChange_;
    std::function<void(const Camera&)> onUnreachable_;
    Hub httpHub_;
    Hub webSocketHub_;
    WebSocketFrames webSocketFrames_{webSocketHub_};
    std::unique_ptr<Upstream> upstream_;
    std::unique_ptr<CameraRecorder> recorder_;
    boost::asio::steady_timer lingerTimer_;
    // Which wait of the timer may act: a wait whose handler was on its way when a viewer
    // came or the timer was set again finds a later round. The handler's weak_from_this()
    // says whether the feed is still there, not which wait it is, so this count stays.
    std::uint64_t lingerRound_ = 0;
    bool retired_ = false;
};

}  // namespace kavra::view
