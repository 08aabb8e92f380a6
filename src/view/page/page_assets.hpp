// The web page of kavra-view (the camera wall, its script and style, the mpegts.js player
// and its licence), served from bytes built into the program. A route is looked up as it
// stands, with no decoding or normalising: only the few fixed routes exist, so nothing from
// a request ever names a file.
#pragma once

#include <optional>
#include <string_view>

namespace kavra::view::page {

struct Asset {
    std::string_view body;
    std::string_view contentType;  // with its charset, for text
};

// "/", "/wall.js", "/wall.css", "/mpegts.js" and "/licenses/mpegts.js.txt"; nothing else.
std::optional<Asset> findAsset(std::string_view route);

}  // namespace kavra::view::page
