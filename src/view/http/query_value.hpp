// A parameter of a request's query ("?start=...&end=..."), percent-decoded as a browser's
// encodeURIComponent writes it: the recordings' routes take their times from there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavra::view {

// The percent-decoded value of parameter `name` in the query of `target` (after '?');
// nullopt when it is not there or does not decode.
std::optional<std::string> queryValue(std::string_view target, std::string_view name);

// Whether parameter `name` is in the query of `target`, whatever its value: one that does
// not decode is there, and wrong, not missing.
bool hasQueryParameter(std::string_view target, std::string_view name);

}  // namespace kavra::view
