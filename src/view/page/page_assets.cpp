#include "view/page/page_assets.hpp"

#include "view/page/page_files.hpp"

#include <array>

namespace kavra::view::page {

namespace {

struct Route {
    std::string_view path;
    const std::string_view* body;
    std::string_view contentType;
};

constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view javascript = "text/javascript; charset=utf-8";
constexpr std::string_view css = "text/css; charset=utf-8";
constexpr std::string_view text = "text/plain; charset=utf-8";

// The bodies by address: the generated files' values are set before any code runs
// (constinit), but reading them here would tie this table to their order of definition.
const std::array<Route, 6> routes{{
    {"/", &files::indexHtml, html},
    {"/wall.js", &files::wallJs, javascript},
    {"/timeline.js", &files::timelineJs, javascript},
    {"/wall.css", &files::wallCss, css},
    {"/mpegts.js", &files::mpegtsJs, javascript},
    {"/licenses/mpegts.js.txt", &files::mpegtsLicense, text},
}};

}  // namespace

std::optional<Asset> findAsset(std::string_view route) {
    for (const Route& r : routes) {
        if (r.path == route) return Asset{*r.body, r.contentType};
    }
    return std::nullopt;
}

}  // namespace kavra::view::page
