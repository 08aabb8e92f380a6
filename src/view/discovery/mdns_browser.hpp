// The built-in mDNS querier: browses for Kavra cameras on every interface from port 5353,
// beside any responder on the same machine (whose answers reach it by multicast loop),
// and keeps the cameras it resolved in the camera list. Used when no Avahi daemon does
// the browsing for us.
#pragma once

#include "shared/base/log.hpp"
#include "view/discovery/camera_list.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kavra::view {

struct MdnsBrowserState;

// How long a camera that cannot be reached has to answer for itself before it goes.
inline constexpr auto reconfirmWindow = std::chrono::seconds(5);

class MdnsBrowser {
public:
    // Opens the sockets and starts browsing for `serviceType` ("_kavra._tcp"); the error
    // text when no socket could be opened or joined to a group. A camera at this host's
    // own address on `ownPort` (kavra-view's listening port, 0 for none) is no camera.
    static std::optional<Error> start(boost::asio::io_context& loop, CameraList& cameras,
                                            std::unique_ptr<MdnsBrowser>& started,
                                            const std::string& serviceType = "_kavra._tcp",
                                            std::uint16_t ownPort = 0);

    // Stops, and removes from the list the cameras this browser put there.
    ~MdnsBrowser();
    MdnsBrowser(const MdnsBrowser&) = delete;
    MdnsBrowser& operator=(const MdnsBrowser&) = delete;

    explicit MdnsBrowser(std::shared_ptr<MdnsBrowserState> state);

    // Connecting to camera `instance` keeps failing: asks the LAN for its SRV twice, a
    // second apart, and drops the camera when nothing answers within reconfirmWindow.
    void reconfirm(const std::string& instance);

private:
    std::shared_ptr<MdnsBrowserState> state_;
};

}  // namespace kavra::view
