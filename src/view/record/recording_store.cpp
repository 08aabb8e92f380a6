#include "view/record/recording_store.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "shared/base/error_text.hpp"

namespace kavra::view {

RecordingStore::RecordingStore(std::string directory, RecordingClock& clock, boost::asio::any_io_executor loop,
                               SegmentBounds bounds)
    : directory_(std::move(directory)), clock_(clock), bounds_(bounds),
      writer_(std::move(loop), [this](const SegmentWriter::File& file, int error, bool removed) {
          writeFailed(file, error, removed);
      }) {}

std::optional<SegmentFiles> RecordingStore::openSegment(std::string_view cameraId, WallTime start) {
    const std::string folder = directory_ + "/" + std::string(cameraId);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        pause(folder, Error{errnoText(errno)});
        return std::nullopt;
    }
    // With the names for .000 and .001 taken, a start at .000 gets .002. A thousand names at most
    // keep the label within a second of the true start.
    for (int attempt = 0; attempt < 1000; ++attempt, start += std::chrono::milliseconds(1)) {
        const std::string stem = folder + "/" + segmentStem(cameraId, start);
        SegmentFiles files;
        files.path = stem + ".ts";
        // O_EXCL checks for the name and creates the file in one step, so an existing recording is
        // never opened here.
        files.media.reset(::open(files.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644));
        if (!files.media && errno == EEXIST) continue;
        if (!files.media) {
            pause(files.path, Error{errnoText(errno)});
            return std::nullopt;
        }
        // The index goes with its segment: one left over from a segment that is gone is
        // replaced.
        const std::string index = indexPathOf(files.path);
        files.index.reset(::open(index.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
        if (!files.index) {
            // Kept before unlink, which may change errno.
            const Error why{errnoText(errno)};
            ::unlink(files.path.c_str());
            pause(index, why);
            return std::nullopt;
        }
        failed_ = false;
        if (paused_) {
            paused_ = false;
            logEvent("Recording resumed into", directory_);
        }
        return files;
    }
    pause(folder, Error{"no free segment name"});
    return std::nullopt;
}

void RecordingStore::fellBehind(std::string_view path, std::size_t waitingBytes) {
    pause(path, Error{"the disk has not taken the last " + std::to_string(waitingBytes >> 20) + " MiB yet"});
}

void RecordingStore::writeFailed(const SegmentWriter::File& file, int error, bool removed) {
    pause(file.path(), Error{errnoText(error)});
    if (observer_) observer_->segmentFailed(file.cameraId(), file.path(), removed);
}

void RecordingStore::spaceShort(std::uint64_t freeBytes, std::uint64_t floorBytes) {
    // Set even when already paused, since mayStart() goes by this flag; only the log line is
    // skipped.
    shortOfSpace_ = true;
    if (paused_) return;
    paused_ = true;
    logEvent("Recording paused:", directory_ + ":", freeBytes >> 20, "MiB free, the floor is", floorBytes >> 20,
             "MiB, and no more recordings can go - live viewing goes on; recording resumes when space returns");
}

// Leaves paused_ set: the next segment that opens logs the resumption.
void RecordingStore::spaceEnough() { shortOfSpace_ = false; }

bool RecordingStore::mayStart(Clock::time_point now) {
    if (shortOfSpace_) return false;
    if (!failed_) return true;
    // A disk that fell behind is tried again once it has caught up.
    if (now - lastTry_ < retryInterval || !writer_.caughtUp()) return false;
    lastTry_ = now;
    return true;
}

void RecordingStore::pause(std::string_view what, const Error& why) {
    lastTry_ = clock_.steadyNow();
    failed_ = true;
    if (paused_) return;
    paused_ = true;
    logEvent("Recording paused:", std::string(what) + ":", why, "- live viewing goes on; recording resumes when it can");
}

}  // namespace kavra::view
