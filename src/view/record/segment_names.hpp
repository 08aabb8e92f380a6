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

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "view/record/wall_time.hpp"

namespace kavra::view {

// "kavra-camhost_20261217T210405.123Z"; the .ts and .idx files add their extension.
std::string segmentStem(std::string_view cameraId, WallTime firstKeyFrame);

struct SegmentName {
    std::string cameraId;
    WallTime start;
};

// The stem's parts, from a file name with or without its extension; nullopt for any other
// file.
std::optional<SegmentName> parseSegmentStem(std::string_view stem);

// The .idx beside a segment's .ts.
std::string indexPathOf(const std::string& mediaPath);

// One segment found on disk.
struct SegmentOnDisk {
    std::string mediaPath;  // DIR/ID/STEM.ts
    std::string cameraId;
    WallTime start;  // its name's time
};

// Every segment under `directory`: each camera folder's own segments (a file of another
// camera's name in it is none of its), oldest name first. The one walk of the directory
// that the repair and the catalogue make at start.
std::vector<SegmentOnDisk> segmentsOnDisk(const std::string& directory);

}  // namespace kavra::view
