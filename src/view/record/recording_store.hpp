// The directory that kavra-view -record writes into, shared by every camera's recorder:
// it opens each new segment's files, and it holds the one state that stops them all. When
// a segment cannot be opened or written (the disk is full, the directory is read-only,
// gone, or not ours), recording of every camera pauses with one log line that says why;
// live viewing goes on untouched. While paused, a recorder may try again once every
// retryInterval, at its next key frame; the first that succeeds says "Recording resumed".
//
// The directory itself is never made here: a mount point whose disk is missing must not
// fill the disk under it. A camera's folder is made when its first segment is.
//
// Every segment's writes go through the store's one writer (segment_writer.hpp), whose
// failures come back here on the loop.
//
// The loop's thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/base/clock.hpp"
#include "shared/base/log.hpp"
#include "shared/base/unique_fd.hpp"
#include "view/record/recording_clock.hpp"
#include "view/record/recording_observer.hpp"
#include "view/record/segment_files.hpp"
#include "view/record/segment_names.hpp"
#include "view/record/segment_writer.hpp"

namespace kavra::view {

// Where segments end (camera_recorder.hpp).
struct SegmentBounds {
    Clock::duration segmentLength = std::chrono::minutes(1);
    std::uint64_t segmentBytes = 64 * 1024 * 1024;
    std::uint64_t hardSegmentBytes = 256 * 1024 * 1024;
    Clock::duration markInterval = std::chrono::seconds(1);
};

class RecordingStore {
public:
    static constexpr std::chrono::seconds retryInterval{5};

    RecordingStore(std::string directory, RecordingClock& clock, boost::asio::any_io_executor loop,
                   SegmentBounds bounds = {});

    const std::string& directory() const { return directory_; }
    const SegmentBounds& bounds() const { return bounds_; }
    RecordingClock& clock() { return clock_; }
    SegmentWriter& writer() { return writer_; }

    // The files of camera `cameraId`'s segment whose first key frame came at `start`;
    // nullopt, with recording paused, when they cannot be made. A name that exists already
    // (a second segment in the same millisecond, or one left by another run) is never
    // overwritten: the time is moved on by a millisecond until the name is free.
    std::optional<SegmentFiles> openSegment(std::string_view cameraId, WallTime start);

    // The writer holds `waitingBytes` that the disk has not taken yet, and refused more.
    void fellBehind(std::string_view path, std::size_t waitingBytes);

    // Retention could not free enough space (someone else fills the disk): recording
    // pauses, and the segments being written end, until spaceEnough().
    void spaceShort(std::uint64_t freeBytes, std::uint64_t floorBytes);
    void spaceEnough();
    bool shortOfSpace() const { return shortOfSpace_; }

    // Whether a recorder may start a segment now: always while recording runs; once every
    // retryInterval after a failure, once the writer has caught up; never while space is
    // short.
    bool mayStart(Clock::time_point now);

    bool paused() const { return paused_; }

    // Who is told what every recorder writes; none by default.
    void observe(RecordingObserver* observer) { observer_ = observer; }
    RecordingObserver* observer() const { return observer_; }

private:
    void pause(std::string_view what, const Error& why);
    void writeFailed(const SegmentWriter::File& file, int error, bool removed);

    std::string directory_;
    RecordingClock& clock_;
    SegmentBounds bounds_;
    bool paused_ = false;  // a line said so, and none has said it resumed
    bool failed_ = false;
    bool shortOfSpace_ = false;
    Clock::time_point lastTry_{};
    RecordingObserver* observer_ = nullptr;
    // Last: its thread ends, with everything written, before the rest goes.
    SegmentWriter writer_;
};

}  // namespace kavra::view
