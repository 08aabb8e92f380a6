#include "view/record/camera_recorder.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unistd.h>

#include "shared/base/error_text.hpp"

namespace kavra::view {

CameraRecorder::CameraRecorder(RecordingStore& store, std::string cameraId)
    : store_(store), cameraId_(std::move(cameraId)), bounds_(store.bounds()), stepsSeen_(store.clock().steps()) {}

CameraRecorder::~CameraRecorder() { endSegment(); }

void CameraRecorder::take(const Chunk& chunk, const StreamStart& start) {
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
    segment_ = Segment{std::move(*files), 0, steadyNow, steadyNow};
    if (RecordingObserver* observer = store_.observer()) observer->segmentStarted(cameraId_, segment_->files.path);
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
    writeIndex({IndexEntry::Kind::end, segment_->bytes, lastArrival_});
    segment_.reset();
}

bool CameraRecorder::due(Clock::time_point steadyNow) const {
    return steadyNow - segment_->startedAt >= bounds_.segmentLength || segment_->bytes >= bounds_.segmentBytes;
}

bool CameraRecorder::writeMedia(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(segment_->files.media.get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
            writeFailed(segment_->files.path, errno);
            return false;
        }
        segment_->bytes += static_cast<std::uint64_t>(written);
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

bool CameraRecorder::writeIndex(const IndexEntry& entry) {
    const std::string line = indexLine(entry);
    // An index line is far below the size the kernel writes whole.
    const ssize_t written = ::write(segment_->files.index.get(), line.data(), line.size());
    if (written == static_cast<ssize_t>(line.size())) {
        if (RecordingObserver* observer = store_.observer()) observer->indexed(cameraId_, entry);
        return true;
    }
    writeFailed(segment_->files.path, written < 0 ? errno : ENOSPC);
    return false;
}

void CameraRecorder::writeFailed(const std::string& path, int error) {
    store_.failed(path, Error{errnoText(error)});
    // What was written stays: the segment is repaired like one a crash left. A segment that
    // got no byte of media holds nothing: its files go, or a disk that stays full would
    // gain an empty pair at every try, every few seconds for each camera.
    const bool removed = segment_->bytes == 0;
    if (removed) {
        ::unlink(path.c_str());
        ::unlink(indexPathOf(path).c_str());
    }
    if (RecordingObserver* observer = store_.observer()) observer->segmentFailed(cameraId_, path, removed);
    segment_.reset();
}

}  // namespace kavra::view
