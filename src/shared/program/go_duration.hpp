// Durations as Go writes them on command lines: "168h", "1h30m", "90s", "1.5h", "300ms",
// "0". Both programs' flags take them in this one form (FlagSet::addDuration), so that a
// user who knows one flag knows them all.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kavra {

// A sign, then "0" or one or more decimal numbers (with an optional fraction) each
// followed by its unit: ns, us (or µs), ms, s, m, h. Nullopt for anything else, and for a
// duration beyond what 64 bits of nanoseconds hold.
std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view text);

// As Go prints one: "0s", "300ms", "1m30s", "168h0m0s".
std::string goDurationText(std::chrono::nanoseconds duration);

}  // namespace kavra
