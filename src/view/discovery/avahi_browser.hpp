// Browsing through the Avahi daemon over D-Bus, where one runs: a ServiceBrowser for the
// cameras' service type and a ServiceResolver for each instance it reports, which tells
// again whenever the instance's address or port changes. The calls to the bus block, so
// a thread of the browser's own owns the connection and only posts results to the loop.
// The same thread hears the daemon leave and come back, browses again when it is back,
// and says so, for whoever chooses between Avahi and the built-in querier.
#pragma once

#include "shared/base/unique_fd.hpp"
#include "shared/base/log.hpp"
#include "view/discovery/camera_list.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kavra::view {

struct AvahiLoopSide;

class AvahiBrowser {
public:
    // Called on the loop: at once with whether the daemon is on the bus, then on each
    // change; false for good when the connection to the bus closes.
    using Presence = std::function<void(bool avahiOnTheBus)>;

    // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) and starts the thread;
    // the error text when the bus cannot be reached. Addresses no camera on the LAN has
    // (loopback, this host's own on `ownPort`, ...: see camera_address.hpp) are left out.
    static std::optional<Error> start(boost::asio::io_context& loop, CameraList& cameras, Presence presence,
                                            std::unique_ptr<AvahiBrowser>& started,
                                            const std::string& serviceType = "_kavra._tcp",
                                            std::uint16_t ownPort = 0);

    // Connecting to the camera with this instance name keeps failing: the LAN is asked
    // whether it is still there, since the daemon would keep it for its records' whole
    // lifetime. One that does not answer leaves the list, and is asked again every few
    // seconds while the daemon still lists it; it is back when it answers or the daemon
    // tells of it anew. On the loop.
    void reconfirm(const std::string& instance);

    // Stops the thread; the cameras it put in the list are removed. On the loop.
    ~AvahiBrowser();
    AvahiBrowser(const AvahiBrowser&) = delete;
    AvahiBrowser& operator=(const AvahiBrowser&) = delete;

    AvahiBrowser(std::shared_ptr<AvahiLoopSide> loopSide, UniqueFd stop, std::thread thread);

private:
    std::shared_ptr<AvahiLoopSide> loopSide_;
    UniqueFd stop_;  // an eventfd: readable, it ends the thread
    std::thread thread_;
};

}  // namespace kavra::view
