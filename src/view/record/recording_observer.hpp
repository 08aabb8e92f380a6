// What a recorder tells whoever keeps track of the recordings (the catalogue) as it
// writes: a segment was opened, and each index line as it went into the file, so that
// the catalogue stays what a reload of the directory would give without reading it.
// Told after the write succeeded. A segment whose writing failed gets no end line, as
// after a crash, but the observer hears that it is no longer written, and whether its
// files went with it (a segment that got no byte of media is removed).
//
// The loop's thread only.
#pragma once

#include <string>

#include "view/record/segment_index.hpp"

namespace kavra::view {

class RecordingObserver {
public:
    virtual ~RecordingObserver() = default;

    // `mediaPath` (DIR/ID/STEM.ts) was opened; its name holds its start.
    virtual void segmentStarted(const std::string& cameraId, const std::string& mediaPath) = 0;
    // A line of the index of camera `cameraId`'s segment being written: a key frame, a
    // mark, or its end.
    virtual void indexed(const std::string& cameraId, const IndexEntry& entry) = 0;
    // Writing camera `cameraId`'s segment at `mediaPath` failed; `removed`: its files are gone.
    virtual void segmentFailed(const std::string& cameraId, const std::string& mediaPath, bool removed) = 0;
};

}  // namespace kavra::view
