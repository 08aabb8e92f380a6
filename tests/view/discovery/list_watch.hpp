// What the discovery tests share: running the loop until the camera list shows what a
// test waits for, and cameras as text for a failure message.
#pragma once

#include "view/discovery/camera_list.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

namespace kavra::view {

// Runs the loop until `done` holds; false after the timeout.
bool runUntil(boost::asio::io_context& loop, const std::function<bool()>& done,
              std::chrono::steady_clock::duration timeout);

// One line a camera: id, instance, host, target, port and addresses.
std::string describe(const CameraList& list);

// For GoogleTest's messages: that same line.
void PrintTo(const Camera& camera, std::ostream* out);

}  // namespace kavra::view
