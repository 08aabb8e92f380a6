// A camera's stream for the recording tests, made once per test program by a real
// pipeline, and segment files built from it the way a recorder leaves them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "view/record/segment_names.hpp"

namespace kavra::view::testing {

struct RecordedStream {
    std::string bytes;
    // Where ffprobe finds the video's key frames: the packet their PES starts in, and
    // their PTS in 90 kHz ticks.
    std::vector<std::size_t> keyFrames;
    std::vector<std::int64_t> keyFramePts;
};

// Four seconds of the test picture at 25 frames a second, H.264 with a key frame every
// second, in MPEG-TS by gst-launch-1.0. Empty bytes if the pipeline failed.
const RecordedStream& recordedStream();

// Writes DIR/ID/ID_TIME.ts with `media`, and its .idx with `index` when there is one;
// returns the .ts's path.
std::string writeSegment(const std::string& directory, const std::string& cameraId, WallTime start,
                         const std::string& media, const std::optional<std::string>& index);

// "20261217T210405.123Z" as a time.
WallTime at(const char* basicUtc);

}  // namespace kavra::view::testing
