// Discovery as kavra-view runs it: through Avahi while avahi-daemon is on the bus, else
// with the built-in mDNS querier, switching each time the daemon leaves or comes back, as
// the server does for its announcement. Each browser fills a list of its own; the list
// shown to viewers follows the browser in use. At a switch the cameras already shown stay
// for a few seconds, long enough for the new browser to find them again, so a switch does
// not make every tile go and come back; whatever it has not found by then goes.
#pragma once

#include "view/discovery/avahi_browser.hpp"
#include "view/discovery/camera_list.hpp"
#include "view/discovery/mdns_browser.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace kavra::view {

class Discovery {
public:
    enum class Source { none, avahi, builtIn };

    // Starts browsing into `cameras`, which must outlive this. Runs on the loop.
    Discovery(boost::asio::io_context& loop, CameraList& cameras,
              std::chrono::milliseconds settleTime = std::chrono::seconds(3));
    // The same, for a viewer listening on `ownPort`: an announcement of this host's own
    // address and that port is no camera.
    Discovery(boost::asio::io_context& loop, CameraList& cameras, std::uint16_t ownPort,
              std::chrono::milliseconds settleTime = std::chrono::seconds(3));
    ~Discovery();
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    Source source() const { return source_; }
    // True from a switch until the cameras the new browser has not found are dropped.
    bool settling() const { return settling_; }

    // Connecting to `camera` has failed several times in a row: the LAN is asked whether
    // it is still there (by the built-in querier, or beside Avahi by a query of our own),
    // and it is dropped when nothing answers.
    void reconfirm(const Camera& camera);

private:
    void avahiPresence(bool onTheBus);
    void use(Source source);
    void mirror(Source from, const CameraChange& change);
    void settle();

    boost::asio::io_context& loop_;
    CameraList& shown_;
    std::chrono::milliseconds settleTime_;
    std::uint16_t ownPort_ = 0;
    CameraList fromAvahi_;
    CameraList fromBuiltIn_;
    std::unique_ptr<AvahiBrowser> avahi_;
    std::unique_ptr<MdnsBrowser> builtIn_;
    Source source_ = Source::none;
    bool settling_ = false;
    boost::asio::steady_timer settleTimer_;
};

}  // namespace kavra::view
