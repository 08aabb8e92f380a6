// The camera list as the page reads it, from "/cameras" and in each "cameras" event:
// {"cameras":[{"id","name","host","addresses":[..],"port","state","tcp","http","ws",
//              "recorded","oldest","newest"}]}.
// state is "live", "reconnecting" or "idle" (nobody watches it: no upstream connection)
// for a camera on the LAN, and "left" for one that has gone but whose recordings are kept:
// it stays listed, with no address, port 0 and no URL to watch it live, so that a page can
// still look back at it. recorded says that kavra-view records the camera now; oldest and
// newest bound what is recorded of it (RFC 3339, null when nothing is).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "view/discovery/camera.hpp"
#include "view/record/recording_catalogue.hpp"

namespace kavra::view {

struct CameraFacts {
    std::function<std::string_view(const std::string& id)> stateOf;
    // Whether kavra-view records what it receives of the cameras on the LAN.
    bool recording = false;
    // What is recorded of a camera, on the LAN or not; nullopt for nothing.
    std::function<std::optional<RecordedBounds>(const std::string& id)> recordedOf;
};

// The cameras on the LAN in their order, then those that left with recordings (`departed`).
std::string camerasJson(const std::vector<Camera>& cameras, const std::vector<std::string>& departed,
                        const CameraFacts& facts);

// `text` as a JSON string, quotes included; control characters escaped.
std::string jsonString(std::string_view text);

}  // namespace kavra::view
