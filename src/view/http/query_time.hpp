// Times in the recordings' URLs: RFC 3339 ("2026-12-17T21:04:05Z", with an optional
// fraction, and an offset such as "+01:00" in place of Z), read from a query parameter
// ("?start=...&end=..."), percent-decoded as a browser's encodeURIComponent writes it.
// Answers give times back in the one form, UTC with milliseconds when there are any.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "view/record/segment_names.hpp"

namespace kavra::view {

// Nullopt for anything else, and for years outside 1970 to 9999.
std::optional<WallTime> parseRfc3339(std::string_view text);

// "2026-12-17T21:04:05Z", or "2026-12-17T21:04:05.250Z".
std::string rfc3339(WallTime time);

// The percent-decoded value of parameter `name` in the query of `target` (after '?');
// nullopt when it is not there or does not decode.
std::optional<std::string> queryValue(std::string_view target, std::string_view name);

}  // namespace kavra::view
