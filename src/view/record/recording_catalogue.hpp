// What the recordings under DIR hold, in memory, so that a list of spans or a seek reads
// no file: every camera's segments with their span and their key frames' byte offsets and
// times. Loaded from the indexes at start (after segment_repair.hpp has made them whole),
// then kept up to date by the recorders as they write (RecordingObserver), and told when
// a segment is deleted. Cameras stay in it as long as they have a segment, whether or not
// they are still on the LAN.
//
// A segment runs from its first key frame (its name's time while it has none) to its last
// mark or end line. Segments are ordered by their names' times. A wall clock stepped
// back makes a later segment start before an earlier one ended: both are kept, but the
// later one's span is clipped to start where the spans before it ended (and one wholly
// inside them has no span of its own), so that spans never overlap or run backwards. A
// seek into the clipped part finds the earlier segment's key frame, which holds that time.
//
// Segments less than joinGap apart (the cut between two one-minute segments) make one
// span; anything longer is a gap.
//
// The loop's thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "view/record/recording_observer.hpp"
#include "view/record/segment_names.hpp"

namespace kavra::view {

struct RecordedKeyFrame {
    std::uint64_t offset;  // in the segment's .ts
    WallTime time;
    bool operator==(const RecordedKeyFrame&) const = default;
};

struct RecordedSegment {
    std::string path;  // DIR/ID/STEM.ts
    WallTime named;    // the time in its name: its place in the order
    WallTime start;
    WallTime end;
    std::vector<RecordedKeyFrame> keyFrames;
    bool open = false;  // being written now
    bool operator==(const RecordedSegment&) const = default;
};

struct RecordedBounds {
    WallTime oldest;
    WallTime newest;
};

struct Span {
    WallTime start;
    WallTime end;
    bool operator==(const Span&) const = default;
};

// Where to start reading to show a time: the key frame at or before it.
struct SeekPoint {
    std::string path;
    std::uint64_t offset;
    WallTime time;
};

struct SegmentRef {
    std::string cameraId;
    std::string path;
    WallTime start;
};

class RecordingCatalogue : public RecordingObserver {
public:
    static constexpr std::chrono::seconds joinGap{2};

    explicit RecordingCatalogue(std::string directory);

    // Reads every camera folder's indexes, replacing what was held; returns the segments.
    std::size_t load();

    // Cameras with at least one segment, in id order.
    std::vector<std::string> cameras() const;

    // The camera's spans that overlap [from, to), cut to it, in order.
    std::vector<Span> spans(std::string_view cameraId, WallTime from, WallTime to) const;

    // The start of the camera's first span and the end of its last; nullopt while it has
    // no span.
    std::optional<RecordedBounds> bounds(std::string_view cameraId) const;

    // The last key frame at or before `time` in the camera's spans; nullopt when the
    // recording starts after it.
    std::optional<SeekPoint> keyFrameAtOrBefore(std::string_view cameraId, WallTime time) const;

    // The segment with the oldest name of any camera's, of those not being written: the
    // one retention deletes first.
    std::optional<SegmentRef> oldest() const;

    // The segment at `mediaPath` is gone.
    void forget(const std::string& mediaPath);

    // One camera's segments in order; empty for a camera without any.
    const std::vector<RecordedSegment>& segments(std::string_view cameraId) const;

    void segmentStarted(const std::string& cameraId, const std::string& mediaPath) override;
    void indexed(const std::string& cameraId, const IndexEntry& entry) override;
    void segmentFailed(const std::string& cameraId, const std::string& mediaPath, bool removed) override;

private:
    struct Camera {
        std::vector<RecordedSegment> segments;
        std::optional<WallTime> open;  // the name of the segment being written
    };

    // Each segment's span once clipped behind those before it; end <= start for none.
    static std::vector<Span> clippedSpans(const std::vector<RecordedSegment>& segments);
    RecordedSegment* openSegment(Camera& camera);

    std::string directory_;
    std::map<std::string, Camera, std::less<>> cameras_;
};

}  // namespace kavra::view
