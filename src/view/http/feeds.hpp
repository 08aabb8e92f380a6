// The feeds of the cameras that have been watched, by camera id: one per camera, made for
// its first viewer, so that a camera has one upstream connection whatever the number of
// its viewers. A feed follows its camera's moves in the list and goes with the camera,
// closing its viewers; only a camera in the list gets one, so only an address that
// discovery found is ever connected to. With recording on, every camera gets its feed as
// it appears.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "view/discovery/camera_list.hpp"
#include "view/http/camera_feed.hpp"

namespace kavra::view {

class Feeds {
public:
    // `onChange` hears of each change of a camera's state().
    Feeds(boost::asio::any_io_executor executor, CameraList& cameras, FeedTiming timing,
          std::function<void()> onChange);
    ~Feeds();
    Feeds(const Feeds&) = delete;
    Feeds& operator=(const Feeds&) = delete;

    // Records every camera in the list into `store` from now on, and every camera that
    // comes, until it leaves.
    void recordInto(RecordingStore& store);

    // The camera's feed, made if need be; null when the list has no camera of that id.
    std::shared_ptr<CameraFeed> feedOf(std::string_view id);

    // "live", "reconnecting" or "idle".
    std::string_view stateOf(const std::string& id) const;

    // Viewers' connections the hubs hold, over all cameras.
    std::size_t connections() const;
    // Upstream connections open or being opened.
    std::size_t upstreams() const;

    // Hears of every feed whose camera seems unreachable (CameraFeed::onUnreachable).
    void onUnreachable(std::function<void(const Camera&)> observer) { onUnreachable_ = std::move(observer); }

private:
    void cameraChanged(const CameraChange& change);

    boost::asio::any_io_executor executor_;
    CameraList& cameras_;
    FeedTiming timing_;
    std::function<void()> onChange_;
    std::function<void(const Camera&)> onUnreachable_;
    std::map<std::string, std::shared_ptr<CameraFeed>, std::less<>> feeds_;
    RecordingStore* store_ = nullptr;
    int observer_;
};

}  // namespace kavra::view
