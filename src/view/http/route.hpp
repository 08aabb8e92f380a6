// The routes kavra-view serves, and nothing else: a request's path is compared with each as
// it stands, with no decoding or normalising, so no part of it ever names a file or reaches
// a connect. A camera's routes carry its id, which must then be one that discovery gave.
#pragma once

#include <optional>
#include <string_view>

#include "view/page/page_assets.hpp"

namespace kavra::view {

struct Route {
    enum class Kind {
        none,       // no such route
        asset,      // "/" and the page's files
        cameras,    // "/cameras": the list as JSON
        events,     // "/cameras/events": the list's changes as Server-Sent Events
        liveTs,     // "/cameras/ID/live.ts": the camera's stream
        liveWs,     // "/cameras/ID/live.ws": the same over a WebSocket
        recordings, // "/cameras/ID/recordings": the recorded spans as JSON
        recordedTs, // "/cameras/ID/recorded.ts": the recording from a moment on
        clipTs,     // "/cameras/ID/clip.ts": the recording between two moments, as a download
    };
    Kind kind = Kind::none;
    std::optional<page::Asset> asset;
    std::string_view cameraId;  // a view into the target, for a camera's routes
};

// `target` is the request line's target; a query after '?' is ignored. A camera id is
// [a-z0-9-]+, as camera ids are made.
Route routeOf(std::string_view target);

}  // namespace kavra::view
