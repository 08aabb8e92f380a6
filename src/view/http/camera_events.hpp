// The camera list for the page: as JSON at "/cameras", and at "/cameras/events" as
// Server-Sent Events, an event "cameras" with that JSON at once and after every change of
// the list or of a camera's state, with a comment every `keepAlive` in between so that a
// page that has gone is noticed and proxies keep the stream open. With recordings, the
// cameras that left but are still recorded stay in the list (camera_json.hpp); which
// cameras have recordings is looked at with each keep-alive, and a change sends an event.
// The pages that follow the events are the clients of a hub of their own: an event is one
// chunk for all of them, and a page that does not keep up is dropped as a slow viewer is.
//
// On the loop's thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/clock.hpp"
#include "shared/distribution/hub.hpp"
#include "view/discovery/camera_list.hpp"
#include "view/record/recording_catalogue.hpp"

namespace kavra::view {

class CameraEvents {
public:
    using StateOf = std::function<std::string_view(const std::string& id)>;
    static constexpr Clock::duration defaultKeepAlive = std::chrono::seconds(15);

    CameraEvents(boost::asio::any_io_executor executor, CameraList& cameras, StateOf stateOf,
                 Clock::duration keepAlive = defaultKeepAlive);
    ~CameraEvents();
    CameraEvents(const CameraEvents&) = delete;
    CameraEvents& operator=(const CameraEvents&) = delete;

    std::string json() const;

    // The list shows what `catalogue` holds from now on, and the cameras that left with
    // recordings in it.
    void recordings(const RecordingCatalogue& catalogue);

    // A page's connection whose request was read: it gets the response's head and the
    // current event first.
    void follow(boost::asio::ip::tcp::socket socket, std::string peer);

    // Something the JSON shows has changed: one event goes out soon, for all the changes
    // made until then.
    void changed();

    std::size_t connections() const { return followers_.connections(); }

private:
    void sendEvent();
    void keepAliveDue();
    void armKeepAlive();
    std::vector<std::string> departed() const;

    boost::asio::any_io_executor executor_;
    CameraList& cameras_;
    StateOf stateOf_;
    Clock::duration keepAlive_;
    Hub followers_;
    boost::asio::steady_timer keepAliveTimer_;
    const RecordingCatalogue* catalogue_ = nullptr;
    std::vector<std::string> recordedIds_;  // as the last event showed them
    bool eventDue_ = false;
    int observer_;
    std::shared_ptr<CameraEvents*> alive_;
};

}  // namespace kavra::view
