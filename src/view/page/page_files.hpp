// The bytes of the page's files, built into the program by embed_file.cmake (one generated
// source each). Only page_assets.cpp, which gives them routes and types, uses these.
#pragma once

#include <string_view>

namespace kavra::view::page::files {

extern const std::string_view indexHtml;
extern const std::string_view wallJs;
extern const std::string_view timelineJs;
extern const std::string_view wallCss;
extern const std::string_view mpegtsJs;
extern const std::string_view mpegtsLicense;

}  // namespace kavra::view::page::files
