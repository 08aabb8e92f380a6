// The cameras as `kavra-view -list` prints them: a header and one row per camera (name,
// host, addresses, port, the camera's own tcp:// URL and this viewer's http:// URL for
// it), in columns aligned by spaces, so that both people and scripts can read it.
#pragma once

#include "view/discovery/camera.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace kavra::view {

// `viewHost` and `viewPort` name this viewer in the http:// URLs. With no camera, the
// header alone.
std::string cameraTable(const std::vector<Camera>& cameras, const std::string& viewHost, std::uint16_t viewPort);

}  // namespace kavra::view
