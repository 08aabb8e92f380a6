#include "view/record/camera_recorder.hpp"

#include <algorithm>
#include <string_view>

namespace kavra::view {

CameraRecorder::CameraRecorder(RecordingStore& store, std::string cameraId)
    : store_(store), cameraId_(std::move(cameraId)), bounds_(store.bounds()), stepsSeen_(store.clock().steps()) {}

CameraRecorder::~CameraRecorder() { endSegment(); }

void CameraRecorder::take(const Chunk& chunk, const StreamStart& start) {
    // The writer found the segment unwritable; the store has heard, or will.
    if (segment_ && segment_->file->failed()) segment_.reset();
    const WallTime now = store_.clock().now();
    const Clock::time_point steadyNow = store_.clock().steadyNow();
    if (const std::uint64_t steps = store_.clock().steps(); steps != stepsSeen_) {
        stepsSeen_ = steps;
        endSegment();
    }
    if (store_.shortOfSpace()) endSegment();
    const std::uint64_t keyFrames = start.keyFramesFound();
    const bool keyFrame = keyFrames != keyFramesSeen_;
    keyFramesSeen_ = keyFrames;
    const std::span<const std::byte> bytes = chunk->bytes();
    // Where the key frame starts in this chunk; 0 when it started in an earlier one, whose
    // packets of it the segment then ends with, a frame cut short as at any cut.
    const std::size_t kept = start.keptBytes();
    const std::size_t keyFrameAt = keyFrame && kept <= bytes.size() ? bytes.size() - kept : 0;

    if (keyFrame && (!segment_ || due(steadyNow))) {
        if (segment_) {
            if (writeMedia(bytes.first(keyFrameAt))) lastArrival_ = now;
            endSegment();
        }
        if (store_.mayStart(steadyNow)) startSegment(start, now, steadyNow);
        return;
    }
    if (!segment_) return;
    if (keyFrame) {
        // Counted back from this chunk's end: a key frame whose IDR slice came only in a
        // later packet of its PES starts in an earlier chunk, already written.
        const std::uint64_t end = segment_->bytes + bytes.size();
        if (!writeIndex({IndexEntry::Kind::keyFrame, end - std::min<std::uint64_t>(kept, end), now})) return;
    }
    if (!writeMedia(bytes)) return;
    lastArrival_ = now;
    if (steadyNow - segment_->lastMark >= bounds_.markInterval) {
        segment_->lastMark = steadyNow;
        if (!writeIndex({IndexEntry::Kind::mark, segment_->bytes, now})) return;
    }
    if (segment_->bytes >= bounds_.hardSegmentBytes) endSegment();
}

void CameraRecorder::streamEnded() { endSegment(); }

void CameraRecorder::startSegment(const StreamStart& start, WallTime now, Clock::time_point steadyNow) {
    std::optional<SegmentFiles> files = store_.openSegment(cameraId_, now);
    if (!files) return;
    segment_ = Segment{store_.writer().adopt(cameraId_, std::move(*files)), 0, steadyNow, steadyNow};
    if (RecordingObserver* observer = store_.observer()) observer->segmentStarted(cameraId_, segment_->file->path());
    // The tables, then the key frame and what followed it in this chunk.
    const std::vector<Chunk> first = start.snapshot();
    std::uint64_t keyFrameAt = 0;
    for (std::size_t i = 0; i < first.size() && i < 2; ++i) keyFrameAt += first[i]->size;
    if (!writeIndex({IndexEntry::Kind::keyFrame, keyFrameAt, now})) return;
    for (const Chunk& piece : first) {
        if (!writeMedia(piece->bytes())) return;
    }
    lastArrival_ = now;
    writeIndex({IndexEntry::Kind::mark, segment_->bytes, now});
}

void CameraRecorder::endSegment() {
    if (!segment_) return;
    if (!writeIndex({IndexEntry::Kind::end, segment_->bytes, lastArrival_})) return;
    store_.writer().close(segment_->file);
    segment_.reset();
}

bool CameraRecorder::due(Clock::time_point steadyNow) const {
    return steadyNow - segment_->startedAt >= bounds_.segmentLength || segment_->bytes >= bounds_.segmentBytes;
}

bool CameraRecorder::writeMedia(std::span<const std::byte> bytes) {
    if (bytes.empty()) return true;
    if (!store_.writer().writeMedia(segment_->file, bytes)) {
        fellBehind();
        return false;
    }
    segment_->bytes += bytes.size();
    return true;
}

bool CameraRecorder::writeIndex(const IndexEntry& entry) {
    if (!store_.writer().writeIndex(segment_->file, indexLine(entry))) {
        fellBehind();
        return false;
    }
    if (RecordingObserver* observer = store_.observer()) observer->indexed(cameraId_, entry);
    return true;
}

void CameraRecorder::fellBehind() {
    // What waits is written, and the segment ends there without an end line, as after a
    // crash; recording pauses until the disk has caught up.
    const std::string path = segment_->file->path();
    store_.fellBehind(path, store_.writer().waitingBytes());
    store_.writer().close(segment_->file);
    if (RecordingObserver* observer = store_.observer()) observer->segmentFailed(cameraId_, path, false);
    segment_.reset();
}

}  // namespace kavra::view
