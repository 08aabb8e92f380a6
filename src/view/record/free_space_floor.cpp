/*
 * Reads the flag's text into a byte count or a percentage, and turns that into bytes once the file
 * system's size is known. The parser sets at most one of the two fields; with neither set, the
 * default applies.
 */
#include "view/record/free_space_floor.hpp"

#include <algorithm>
#include <charconv>

namespace kavra::view {

std::uint64_t FreeSpaceFloor::of(std::uint64_t totalBytes) const {
    if (bytes) return *bytes;
    if (percent) return static_cast<std::uint64_t>(static_cast<long double>(totalBytes) * *percent / 100);
    // The two meet at 20 GiB: a 10 GiB file system keeps 1 GiB free, a 100 GiB one 5 GiB.
    return std::max<std::uint64_t>(totalBytes / 20, 1ULL << 30);
}

FloorParse parseFreeSpaceFloor(std::string_view text) {
    FloorParse parsed;
    if (text.empty()) {
        parsed.error = "empty size";
        return parsed;
    }
    if (text.back() == '%') {
        double percent = 0;
        text.remove_suffix(1);
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), percent);
        // Written as a negation so that NaN, which from_chars can parse, is refused too.
        if (error != std::errc{} || end != text.data() + text.size() || !(percent >= 0 && percent <= 100)) {
            parsed.error = "not a share from 0% to 100%";
            return parsed;
        }
        parsed.floor.percent = percent;
        return parsed;
    }
    unsigned shift = 0;
    switch (text.back()) {
    case 'K': shift = 10; break;
    case 'M': shift = 20; break;
    case 'G': shift = 30; break;
    case 'T': shift = 40; break;
    default: break;
    }
    if (shift != 0) text.remove_suffix(1);
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Keeps the shifted result below 2^63: with G, the number must be below 2^33.
    if (error != std::errc{} || end != text.data() + text.size() || text.empty() || (number >> (63 - shift)) != 0) {
        parsed.error = "not a size such as 512M, 2G or 10%";
        return parsed;
    }
    parsed.floor.bytes = number << shift;
    return parsed;
}

}  // namespace kavra::view
