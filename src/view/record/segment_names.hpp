// Where a camera's recording lies: one folder per camera, named by its id, and in it one
// MPEG-TS file per segment, named by the id and the UTC time of the segment's first key
// frame to the millisecond, so that names sort by time and say what they hold:
//
//   DIR/kavra-camhost/kavra-camhost_20261217T210405.123Z.ts
//   DIR/kavra-camhost/kavra-camhost_20261217T210405.123Z.idx   (segment_index.hpp)
//
// The time is ISO 8601's basic form: no colons, which some file systems (a NAS's SMB
// share) refuse in names. Ids are [a-z0-9-] (cameraSlug), so nothing in a name can leave
// the folder.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kavra::view {

using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;

// "20261217T210405.123Z"
std::string basicUtcTime(WallTime time);
std::optional<WallTime> parseBasicUtcTime(std::string_view text);

// "kavra-camhost_20261217T210405.123Z"; the .ts and .idx files add their extension.
std::string segmentStem(std::string_view cameraId, WallTime firstKeyFrame);

struct SegmentName {
    std::string cameraId;
    WallTime start;
};

// The stem's parts, from a file name with or without its extension; nullopt for any other
// file.
std::optional<SegmentName> parseSegmentStem(std::string_view stem);

}  // namespace kavra::view
