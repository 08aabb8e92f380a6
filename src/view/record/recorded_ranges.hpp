// Which bytes of which files make a camera's recording from one moment to another, as a
// player needs them: the tables of the segment it starts in, then from the key frame at or
// before the start, on through the following segments in order (each begins with its own
// tables and key frame), up to where the end time falls. No file is read: the catalogue
// has every key frame's offset and time, and the end is placed between the two it falls
// between, by bytes in proportion to time, rounded up to a whole packet. So a clip runs
// from at most one key-frame interval before its start to a moment at or just past its end.
//
// The ranges are cut at key frames, each with its media time, so that a sender can pace a
// recording as it was recorded.
//
// A recording asked for with no end goes on while it is written: rangesAfter gives what
// has been written since the last byte sent, in the segment being written and then in the
// segments that follow it as they start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "view/record/recording_catalogue.hpp"
#include "view/record/segment_index.hpp"

namespace kavra::view {

struct FileRange {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    WallTime time{};  // the media time at `offset`
    WallTime end{};   // and where the range ends: a gap follows when the next starts later
    bool operator==(const FileRange&) const = default;
};

// A file's size now; nullopt when it is gone.
using SizeOf = std::function<std::optional<std::uint64_t>(const std::string& path)>;
std::optional<std::uint64_t> fileSize(const std::string& path);

// The lines of the index beside a segment (DIR/ID/STEM.ts); empty when it cannot be read.
using IndexOf = std::function<std::vector<IndexEntry>(const std::string& mediaPath)>;
std::vector<IndexEntry> indexOf(const std::string& mediaPath);

// Nothing when `start` lies outside the camera's spans (before its recording, in a gap, or
// after it). `end` nullopt: to the end of what is recorded now.
std::vector<FileRange> recordedRanges(const RecordingCatalogue& catalogue, std::string_view cameraId, WallTime start,
                                      std::optional<WallTime> end, const SizeOf& sizeOf = fileSize,
                                      const IndexOf& index = indexOf);

// What follows byte `offset` of the camera's segment at `path`, as written now: the rest of
// that segment, then, once it is finished, the segment being written (after a wall clock
// stepped back, its name sorts before). No ranges while nothing more is written yet;
// `ended` once the recording stops there: the segment is gone, or it is finished and
// none is being written.
struct RangesAfter {
    std::vector<FileRange> ranges;
    bool ended = false;
};
RangesAfter rangesAfter(const RecordingCatalogue& catalogue, std::string_view cameraId, const std::string& path,
                        std::uint64_t offset, const SizeOf& sizeOf = fileSize);

std::uint64_t totalLength(const std::vector<FileRange>& ranges);

}  // namespace kavra::view
