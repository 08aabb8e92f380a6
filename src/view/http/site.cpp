#include "view/http/site.hpp"

#include "view/http/origin_check.hpp"
#include "view/http/response.hpp"
#include "view/http/route.hpp"

namespace kavra::view {

Site::Site(boost::asio::any_io_executor executor, CameraList& cameras, HostCheck hosts, FeedTiming timing,
           Clock::duration keepAlive)
    : cameras_(cameras), hosts_(std::move(hosts)), feeds_(executor, cameras, timing, [this] { events_.changed(); }),
      events_(executor, cameras, [this](const std::string& id) { return feeds_.stateOf(id); }, keepAlive) {}

Answer Site::answer(const Request& request) {
    const bool head = request.method == "HEAD";
    if (!request.host || !hosts_.allows(*request.host)) return {Answer::Kind::reply, errorResponse(403, head), {}};
    if (request.method != "GET" && !head) return {Answer::Kind::reply, errorResponse(405), {}};
    const Route route = routeOf(request.target);
    switch (route.kind) {
    case Route::Kind::none:
        break;
    case Route::Kind::asset:
        return {Answer::Kind::reply, contentResponse(route.asset->contentType, route.asset->body, head), {}};
    case Route::Kind::cameras:
        return {Answer::Kind::reply, contentResponse("application/json", events_.json(), head), {}};
    case Route::Kind::events:
        if (head) return {Answer::Kind::reply, streamHead("text/event-stream"), {}};
        return {Answer::Kind::events, {}, {}};
    case Route::Kind::liveTs:
    case Route::Kind::liveWs: {
        // Before the camera is looked up: another site's page learns nothing, not even
        // which cameras there are.
        if (route.kind == Route::Kind::liveWs && request.origin && !isOwnOrigin(*request.origin, *request.host)) {
            return {Answer::Kind::reply, errorResponse(403, head), {}};
        }
        // Asked before a feed is made: an id that is not a camera's leaves no trace.
        if (!cameras_.find(std::string(route.cameraId))) break;
        if (route.kind == Route::Kind::liveTs) {
            if (head) return {Answer::Kind::reply, streamHead("video/mp2t"), {}};
            return {Answer::Kind::liveTs, {}, feeds_.feedOf(route.cameraId)};
        }
        if (head || !request.webSocketUpgrade) return {Answer::Kind::reply, errorResponse(400, head), {}};
        return {Answer::Kind::liveWs, {}, feeds_.feedOf(route.cameraId)};
    }
    }
    return {Answer::Kind::reply, errorResponse(404, head), {}};
}

void Site::hand(const Answer& answer, boost::asio::ip::tcp::socket socket, std::string peer) {
    switch (answer.kind) {
    case Answer::Kind::reply:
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
