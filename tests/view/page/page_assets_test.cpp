// The built-in page: each fixed route gives the bytes of its file in the source tree, byte
// for byte, with its type; any other route, however close, gives nothing.
#include "view/page/page_assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

using kavra::view::page::findAsset;

std::string readSourceFile(const std::string& relative) {
    // Binary mode, so that no line-end translation can alter the bytes that are compared.
    std::ifstream in(std::string(KAVRA_SOURCE_DIR) + "/" + relative, std::ios::binary);
    // An ASSERT would not compile in a function that returns a value. After a failure here the
    // read goes on and gives an empty string, at which the caller stops.
    EXPECT_TRUE(in) << "cannot read " << relative;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct RouteCase {
    const char* route;
    const char* file;
    const char* contentType;
};

const RouteCase routeCases[] = {
    {"/", "src/view/page/index.html", "text/html; charset=utf-8"},
    {"/wall.js", "src/view/page/wall.js", "text/javascript; charset=utf-8"},
    {"/timeline.js", "src/view/page/timeline.js", "text/javascript; charset=utf-8"},
    {"/wall.css", "src/view/page/wall.css", "text/css; charset=utf-8"},
    {"/mpegts.js", "third_party/mpegts.js/dist/mpegts.js", "text/javascript; charset=utf-8"},
    {"/licenses/mpegts.js.txt", "third_party/mpegts.js/LICENSE", "text/plain; charset=utf-8"},
};

TEST(PageAssets, EveryRouteGivesItsFileAndType) {
    for (const RouteCase& c : routeCases) {
        SCOPED_TRACE(c.route);
        // The file is read when the test runs, so a page edited without rebuilding the test shows
        // up as a difference.
        const std::string expected = readSourceFile(c.file);
        ASSERT_FALSE(expected.empty());
        auto asset = findAsset(c.route);
        ASSERT_TRUE(asset.has_value());
        EXPECT_EQ(asset->contentType, c.contentType);
        EXPECT_EQ(asset->body.size(), expected.size());
        // Compared inside EXPECT_TRUE so that a mismatch prints the file's name, not two whole
        // files; the size check before it gives the numbers.
        EXPECT_TRUE(asset->body == expected) << "the built-in bytes differ from " << c.file;
    }
}

TEST(PageAssets, AnyOtherRouteGivesNothing) {
    const char* unknown[] = {
        "",
        "/index.html",
        "/wall.js/",
        "//wall.js",
        "/WALL.JS",
        "wall.js",
        "/wall.js?v=1",
        "/./wall.js",
        "/../wall.js",
        "/%2e%2e/etc/passwd",
        "/mpegts.js.map",
        "/licenses/",
        "/licenses/../wall.js",
        "/src/view/page/wall.js",
        "/cameras",
    };
    for (const char* route : unknown) {
        EXPECT_FALSE(findAsset(route).has_value()) << route;
    }
    // The length is given because a view made from the bare literal would end at the NUL and
    // become "/", which is a route that exists.
    EXPECT_FALSE(findAsset(std::string_view("/\0", 2)).has_value());
}

}  // namespace
