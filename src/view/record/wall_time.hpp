// The wall-clock times of recordings, in the two forms they are written in: ISO 8601's
// basic form in file names ("20261217T210405.123Z", no colons, which some file systems
// refuse), and RFC 3339 in URLs and JSON ("2026-12-17T21:04:05.123Z", read also with any
// fraction and an offset such as "+01:00" for Z). Both are UTC to the millisecond.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kavra::view {

using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;

// "20261217T210405.123Z", and back; nullopt for anything else.
std::string basicUtcTime(WallTime time);
std::optional<WallTime> parseBasicUtcTime(std::string_view text);

// "2026-12-17T21:04:05Z", or "2026-12-17T21:04:05.250Z" when there are milliseconds; read
// back with t/z in either case, any fraction (cut to milliseconds), or an offset. Nullopt
// for anything else, and for years outside 1970 to 9999; a leap second is taken as the
// second before it.
std::string rfc3339(WallTime time);
std::optional<WallTime> parseRfc3339(std::string_view text);

}  // namespace kavra::view
