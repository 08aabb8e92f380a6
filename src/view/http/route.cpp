/*
 * Cuts the query off a request target and picks the route for what is left, trying the fixed paths
 * first and then /cameras/ID/leaf. What matches nothing comes back as a default Route, whose kind
 * is none. The id in the result is a view, so the target's text must outlive the Route.
 */
#include "view/http/route.hpp"

#include <algorithm>

namespace kavra::view {

namespace {

constexpr std::size_t longestCameraId = 255;

bool isCameraId(std::string_view id) {
    // all_of is true for an empty range, so emptiness needs its own test.
    return !id.empty() && id.size() <= longestCameraId && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

}  // namespace

Route routeOf(std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    if (std::optional<page::Asset> asset = page::findAsset(path)) return {Route::Kind::asset, asset, {}};
    if (path == "/cameras") return {Route::Kind::cameras, {}, {}};
    if (path == "/cameras/events") return {Route::Kind::events, {}, {}};
    constexpr std::string_view prefix = "/cameras/";
    if (!path.starts_with(prefix)) return {};
    const std::string_view rest = path.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    const std::string_view id = rest.substr(0, slash);
    // The leaf is everything after the first slash: "/cameras/cam-1/x/live.ts" gives "x/live.ts",
    // which matches no route.
    const std::string_view leaf = rest.substr(slash + 1);
    if (!isCameraId(id)) return {};
    if (leaf == "live.ts") return {Route::Kind::liveTs, {}, id};
    if (leaf == "live.ws") return {Route::Kind::liveWs, {}, id};
    if (leaf == "recordings") return {Route::Kind::recordings, {}, id};
    if (leaf == "recorded.ts") return {Route::Kind::recordedTs, {}, id};
    if (leaf == "clip.ts") return {Route::Kind::clipTs, {}, id};
    return {};
}

}  // namespace kavra::view
