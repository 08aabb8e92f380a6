#include "view/http/site.hpp"

#include "view/http/origin_check.hpp"
#include "view/http/recording_routes.hpp"
#include "view/http/response.hpp"
#include "view/http/route.hpp"

namespace kavra::view {
namespace {

Answer replyWith(std::string text) {
    Answer answer;
    answer.reply = std::move(text);
    return answer;
}

Answer handOver(Answer::Kind kind, std::shared_ptr<CameraFeed> feed = nullptr) {
    Answer answer;
    answer.kind = kind;
    answer.feed = std::move(feed);
    return answer;
}

}  // namespace

// Members are constructed in the order the class declares them, feeds_ before events_, so the
// callback given to feeds_ must not run while feeds_ is still being constructed. `cameras` is kept
// by reference and must outlive the Site.
Site::Site(boost::asio::any_io_executor executor, CameraList& cameras, HostCheck hosts, FeedTiming timing,
           Clock::duration keepAlive)
    : cameras_(cameras), hosts_(std::move(hosts)), feeds_(executor, cameras, timing, [this] { events_.changed(); }),
      events_(executor, cameras, [this](const std::string& id) { return feeds_.stateOf(id); }, keepAlive) {}

Answer Site::answer(const Request& request) {
    const bool head = request.method == "HEAD";
    if (!request.host || !hosts_.allows(*request.host)) return replyWith(errorResponse(403, head));
    if (request.method != "GET" && !head) return replyWith(errorResponse(405));
    const Route route = routeOf(request.target);
    switch (route.kind) {
    case Route::Kind::none:
        break;
    case Route::Kind::asset:
        return replyWith(contentResponse(route.asset->contentType, route.asset->body, head));
    case Route::Kind::cameras:
        return replyWith(contentResponse("application/json", events_.json(), head));
    case Route::Kind::events:
        if (head) return replyWith(streamHead("text/event-stream"));
        return handOver(Answer::Kind::events);
    case Route::Kind::liveTs:
    case Route::Kind::liveWs: {
        // Before the camera is looked up: another site's page learns nothing, not even
        // which cameras there are.
        if (route.kind == Route::Kind::liveWs && request.origin && !isOwnOrigin(*request.origin, *request.host)) {
            return replyWith(errorResponse(403, head));
        }
        // Asked before a feed is made: an id that is not a camera's leaves no trace.
        if (!cameras_.find(std::string(route.cameraId))) break;
        if (route.kind == Route::Kind::liveTs) {
            if (head) return replyWith(streamHead("video/mp2t"));
            return handOver(Answer::Kind::liveTs, feeds_.feedOf(route.cameraId));
        }
        if (head || !request.webSocketUpgrade) return replyWith(errorResponse(400, head));
        return handOver(Answer::Kind::liveWs, feeds_.feedOf(route.cameraId));
    }
    case Route::Kind::recordings:
    case Route::Kind::recordedTs:
    case Route::Kind::clipTs: {
        const WallTime now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
        RecordingAnswer recording = answerRecording(catalogue_, route.kind, route.cameraId, request.target, head, now);
        if (recording.ranges.empty()) return replyWith(std::move(recording.head));
        Answer answer = handOver(Answer::Kind::recording);
        answer.reply = std::move(recording.head);
        answer.ranges = std::move(recording.ranges);
        answer.paced = recording.paced;
        answer.follow = std::move(recording.follow);
        return answer;
    }
    }
    return replyWith(errorResponse(404, head));
}

void Site::hand(const Answer& answer, boost::asio::ip::tcp::socket socket, std::string peer) {
    switch (answer.kind) {
    // Neither kind is handed over here: the caller writes the reply, and for a recording the
    // ranges after it. The socket is taken by value, so one passed in with these kinds would close
    // on return.
    case Answer::Kind::reply:
    case Answer::Kind::recording:
        break;
    case Answer::Kind::liveTs:
        answer.feed->watchOverHttp(std::move(socket), std::move(peer), streamHead("video/mp2t"));
        break;
    case Answer::Kind::liveWs:
        answer.feed->watchOverWebSocket(std::move(socket), std::move(peer));
        break;
    case Answer::Kind::events:
        events_.follow(std::move(socket), std::move(peer));
        break;
    }
}

}  // namespace kavra::view
