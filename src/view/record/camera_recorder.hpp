// One camera's recording: the camera's bytes as they came, whole transport packets, no
// re-muxing, cut into segments that each start with the stream's tables and a key frame,
// so that any player opens any segment, the one being written too.
//
// A segment ends at the first key frame after segmentLength, or after segmentBytes,
// whichever comes first; the key frame starts the next. It also ends when the camera's
// connection ends (the next connection is a new stream, and a new span), when the wall
// clock steps (the next segment starts at the new time), and, in a stream that has no
// key frame for hardSegmentBytes, there: nothing more is written until one comes.
//
// Every chunk is handed to the store's writer as it comes, which writes it into the file
// on its own thread (segment_writer.hpp), so that whatever kavra-view has received is in
// the file system a moment later and survives the process being killed, and a disk that
// is slow to take it holds back no live viewer; the index gets a key frame's line as it is
// found and a mark once a second.
//
// The loop's thread only; take() runs in the upstream's read, after its StreamStart has
// taken the chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "shared/base/chunk.hpp"
#include "view/record/recording_store.hpp"
#include "view/record/segment_index.hpp"
#include "view/record/segment_writer.hpp"
#include "view/stream/stream_start.hpp"

namespace kavra::view {

class CameraRecorder {
public:
    // With the store's segment bounds.
    CameraRecorder(RecordingStore& store, std::string cameraId);
    // Ends the segment being written, cleanly.
    ~CameraRecorder();
    CameraRecorder(const CameraRecorder&) = delete;
    CameraRecorder& operator=(const CameraRecorder&) = delete;

    // The next chunk of the camera's stream; `start` has taken it already.
    void take(const Chunk& chunk, const StreamStart& start);

    // The camera's connection ended: the segment ends with the last bytes it brought.
    void streamEnded();

    bool writing() const { return segment_.has_value(); }

private:
    struct Segment {
        std::shared_ptr<SegmentWriter::File> file;
        std::uint64_t bytes = 0;
        Clock::time_point startedAt;
        Clock::time_point lastMark;
    };

    void startSegment(const StreamStart& start, WallTime now, Clock::time_point steadyNow);
    void endSegment();
    bool due(Clock::time_point steadyNow) const;
    bool writeMedia(std::span<const std::byte> bytes);
    bool writeIndex(const IndexEntry& entry);
    void fellBehind();

    RecordingStore& store_;
    std::string cameraId_;
    SegmentBounds bounds_;
    std::optional<Segment> segment_;
    std::uint64_t keyFramesSeen_ = 0;
    std::uint64_t stepsSeen_ = 0;
    WallTime lastArrival_{};  // of the last chunk written
};

}  // namespace kavra::view
