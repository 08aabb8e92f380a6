// The camera list as the page reads it, from "/cameras" and in each "cameras" event:
// {"cameras":[{"id","name","host","addresses":[..],"port","state","tcp","http","ws"}]}.
// state is "live", "reconnecting" or "idle" (nobody watches it: no upstream connection).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "view/discovery/camera.hpp"

namespace kavra::view {

std::string camerasJson(const std::vector<Camera>& cameras,
                        const std::function<std::string_view(const std::string& id)>& stateOf);

// `text` as a JSON string, quotes included; control characters escaped.
std::string jsonString(std::string_view text);

}  // namespace kavra::view
