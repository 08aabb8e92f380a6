// How much free space recording leaves on its file system: a size ("512M", "2G", bytes
// with K, M, G or T for powers of 1024) or a share of the file system ("10%"). By default
// the larger of 5% and 1 GiB, so that a full recording disk still leaves the system room
// to log and update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavra::view {

struct FreeSpaceFloor {
    std::optional<std::uint64_t> bytes;
    std::optional<double> percent;  // of the file system's size, 0 to 100

    // In bytes, for a file system of `totalBytes`.
    std::uint64_t of(std::uint64_t totalBytes) const;
};

// The flag's text as a floor, or the reason it is none.
struct FloorParse {
    FreeSpaceFloor floor;
    std::string error;
};
FloorParse parseFreeSpaceFloor(std::string_view text);

}  // namespace kavra::view
