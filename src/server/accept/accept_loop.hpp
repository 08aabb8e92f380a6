// The accept loop: hands every accepted connection to the hub.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "shared/base/task_registry.hpp"
#include "shared/distribution/hub.hpp"

namespace kavra {

// Accepts for as long as the process runs. A failed accept prints its text on standard
// output; the next attempt waits a little, longer while failures go on (at most a
// second), so that running out of descriptors neither spins a core nor floods the output.
boost::asio::awaitable<void> acceptLoop(boost::asio::ip::tcp::acceptor ln, Hub& hub, TaskRegistry* tasks = nullptr);

}  // namespace kavra
