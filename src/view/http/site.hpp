// What kavra-view answers to a request, apart from how the request is read: the Host
// check, the methods, the fixed routes, and where a connection goes when it stays open
// (a camera's hub, or the hub of the pages that follow the list). A refused request gets
// its error and nothing else: no feed is made, no camera connected to.
//
// Only a WebSocket needs its Origin checked: browsers keep the answers to a page's other
// requests from a page of another origin (nothing here allows them), but not a
// WebSocket's messages.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "view/discovery/camera_list.hpp"
#include "view/http/camera_events.hpp"
#include "view/http/camera_feed.hpp"
#include "view/http/feeds.hpp"
#include "view/http/file_sender.hpp"
#include "view/http/host_check.hpp"
#include "view/record/recorded_ranges.hpp"
#include "view/record/recording_catalogue.hpp"

namespace kavra::view {

struct Request {
    std::string_view method;
    std::string_view target;
    std::optional<std::string_view> host;
    // The Origin header's value; more than one Origin comes as an empty value.
    std::optional<std::string_view> origin;
    bool webSocketUpgrade = false;
};

struct Answer {
    enum class Kind {
        reply,      // `reply` is the whole response; the connection closes after it
        liveTs,     // the connection joins the feed's HTTP viewers
        liveWs,     // the WebSocket handshake, then the feed's WebSocket viewers
        events,     // the connection follows the camera list's events
        recording,  // `reply` is the head; the ranges of the recording's files follow it
    };
    Kind kind = Kind::reply;
    std::string reply;
    std::shared_ptr<CameraFeed> feed;
    std::vector<FileRange> ranges;
    bool paced = false;
    FollowOn follow;
};

class Site {
public:
    Site(boost::asio::any_io_executor executor, CameraList& cameras, HostCheck hosts, FeedTiming timing = {},
         Clock::duration keepAlive = CameraEvents::defaultKeepAlive);

    Answer answer(const Request& request);

    // Hands the connection over as the answer says (not for Kind::reply); for liveWs, once
    // the handshake has been written.
    void hand(const Answer& answer, boost::asio::ip::tcp::socket socket, std::string peer);

    // Connections the feeds and the events hold.
    std::size_t connections() const { return feeds_.connections() + events_.connections(); }

    // The recordings' routes answer from `catalogue` from now on; without it they say
    // that nothing is recorded. The camera list shows what is recorded too.
    void recordings(const RecordingCatalogue& catalogue) {
        catalogue_ = &catalogue;
        events_.recordings(catalogue);
    }

    Feeds& feeds() { return feeds_; }
    CameraEvents& events() { return events_; }

private:
    CameraList& cameras_;
    HostCheck hosts_;
    Feeds feeds_;
    CameraEvents events_;
    const RecordingCatalogue* catalogue_ = nullptr;
};

}  // namespace kavra::view
