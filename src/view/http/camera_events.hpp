// The camera list for the page: as JSON at "/cameras", and at "/cameras/events" as
// Server-Sent Events, an event "cameras" with that JSON at once and after every change of
// the list or of a camera's state, with a comment every `keepAlive` in between so that a
// page that has gone is noticed and proxies keep the stream open. The pages that follow
// the events are the clients of a hub of their own: an event is one chunk for all of
// them, and a page that does not keep up is dropped as a slow viewer is.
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

#include "shared/base/clock.hpp"
#include "shared/distribution/hub.hpp"
#include "view/discovery/camera_list.hpp"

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

    boost::asio::any_io_executor executor_;
    CameraList& cameras_;
    StateOf stateOf_;
    Clock::duration keepAlive_;
    Hub followers_;
    boost::asio::steady_timer keepAliveTimer_;
    bool eventDue_ = false;
    int observer_;
    std::shared_ptr<CameraEvents*> alive_;
};

}  // namespace kavra::view
