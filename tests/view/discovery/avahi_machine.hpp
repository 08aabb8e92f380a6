// This machine as the tests with a real avahi-daemon need it: host name CamHost that
// resolves to the address of a veth link for the daemon to work on, a private bus, and
// the loop and camera list of the code under test.
#pragma once

#include "view/discovery/camera_list.hpp"
#include "shared/zeroconf/avahi/avahi_on_link.hpp"

#include <boost/asio/io_context.hpp>

namespace kavra::view {

struct AvahiMachine {
    bool isolated = (testing::isolateHost("CamHost"), true);
    testing::HostsFile hosts{"127.0.0.1 localhost\n192.0.2.1 CamHost\n"};
    testing::BrowserLink link;
    testing::TestBus bus;
    boost::asio::io_context loop;
    CameraList list;
};

}  // namespace kavra::view
