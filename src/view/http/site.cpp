#include "view/http/site.hpp"

#include "view/http/origin_check.hpp"
#include "view/http/recording_routes.hpp"
#include "view/http/response.hpp"
#include "view/http/route.hpp"

namespace kavra::view {

Site::Site(boost::asio::any_io_executor executor, CameraList& cameras, HostCheck hosts, FeedTiming timing,
           Clock::duration keepAlive)
    : cameras_(cameras), hosts_(std::move(hosts)), feeds_(executor, cameras, timing, [this] { events_.changed(); }),
      events_(executor, cameras, [this](const std::string& id) { return feeds_.stateOf(id); }, keepAlive) {}

Answer Site::answer(const Request& request) {
    const bool head = request.method == "HEAD";
    if (!request.host || !hosts_.allows(*request.host)) return {Answer::Kind::reply, errorResponse(403, head), {}, {}, false};
    if (request.method != "GET" && !head) return {Answer::Kind::reply, errorResponse(405), {}, {}, false};
    const Route route = routeOf(request.target);
    switch (route.kind) {
    case Route::Kind::none:
        break;
    case Route::Kind::asset:
        return {Answer::Kind::reply, contentResponse(route.asset->contentType, route.asset->body, head), {}, {}, false};
    case Route::Kind::cameras:
        return {Answer::Kind::reply, contentResponse("application/json", events_.json(), head), {}, {}, false};
    case Route::Kind::events:
        if (head) return {Answer::Kind::reply, streamHead("text/event-stream"), {}, {}, false};
        return {Answer::Kind::events, {}, {}, {}, false};
    case Route::Kind::liveTs:
    case Route::Kind::liveWs: {
        // Before the camera is looked up: another site's page learns nothing, not even
        // which cameras there are.
        if (route.kind == Route::Kind::liveWs && request.origin && !isOwnOrigin(*request.origin, *request.host)) {
            return {Answer::Kind::reply, errorResponse(403, head), {}, {}, false};
        }
        // Asked before a feed is made: an id that is not a camera's leaves no trace.
        if (!cameras_.find(std::string(route.cameraId))) break;
        if (route.kind == Route::Kind::liveTs) {
            if (head) return {Answer::Kind::reply, streamHead("video/mp2t"), {}, {}, false};
            return {Answer::Kind::liveTs, {}, feeds_.feedOf(route.cameraId), {}, false};
        }
        if (head || !request.webSocketUpgrade) return {Answer::Kind::reply, errorResponse(400, head), {}, {}, false};
        return {Answer::Kind::liveWs, {}, feeds_.feedOf(route.cameraId), {}, false};
    }
    case Route::Kind::recordings:
    case Route::Kind::recordedTs:
    case Route::Kind::clipTs: {
        const WallTime now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
        RecordingAnswer recording = answerRecording(catalogue_, route.kind, route.cameraId, request.target, head, now);
        if (recording.ranges.empty()) return {Answer::Kind::reply, std::move(recording.head), {}, {}, false};
        Answer answer{Answer::Kind::recording, std::move(recording.head), {}, {}, false};
        answer.ranges = std::move(recording.ranges);
        answer.paced = recording.paced;
        return answer;
    }
    }
    return {Answer::Kind::reply, errorResponse(404, head), {}, {}, false};
}

void Site::hand(const Answer& answer, boost::asio::ip::tcp::socket socket, std::string peer) {
    switch (answer.kind) {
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
