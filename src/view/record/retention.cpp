#include "view/record/retention.hpp"

#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace kavra::view {

std::optional<FileSystemSpace> spaceOf(const std::string& path) {
    struct statvfs figures {};
    if (::statvfs(path.c_str(), &figures) != 0) return std::nullopt;
    // f_bavail leaves out blocks reserved for root, and both counts are in units of f_frsize.
    // Widened before multiplying: 1048576 blocks of 4096 bytes already overflow 32 bits.
    return FileSystemSpace{static_cast<std::uint64_t>(figures.f_bavail) * figures.f_frsize,
                           static_cast<std::uint64_t>(figures.f_blocks) * figures.f_frsize};
}

Retention::Retention(RecordingStore& store, RecordingCatalogue& catalogue, RetentionPolicy policy, SpaceOf space)
    : store_(store), catalogue_(catalogue), policy_(policy), space_(std::move(space)) {}

void Retention::remove(const std::string& mediaPath) {
    ::unlink(mediaPath.c_str());
    ::unlink(indexPathOf(mediaPath).c_str());
    // Forgotten whatever unlink returned, so that oldest() moves on and the loop in round() ends.
    catalogue_.forget(mediaPath);
}

void Retention::deleteAged(WallTime now) {
    const WallTime cutoff = now - std::chrono::duration_cast<std::chrono::milliseconds>(policy_.keep);
    // Collected first, because remove() changes the lists being walked.
    std::vector<std::string> aged;
    for (const std::string& camera : catalogue_.cameras()) {
        for (const RecordedSegment& segment : catalogue_.segments(camera)) {
            if (!segment.open && segment.end < cutoff) aged.push_back(segment.path);
        }
    }
    for (const std::string& path : aged) remove(path);
}

void Retention::round(WallTime now) {
    if (policy_.keep > std::chrono::nanoseconds{0}) deleteAged(now);

    const std::string& directory = store_.directory();
    std::optional<FileSystemSpace> space = space_(directory);
    if (!space) return;  // a directory that is gone: the recorders say so when they try
    const std::uint64_t floor = policy_.floor.of(space->totalBytes);
    while (space && space->freeBytes < floor) {
        const std::optional<SegmentRef> oldest = catalogue_.oldest();
        if (!oldest) break;
        remove(oldest->path);
        space = space_(directory);
    }
    if (space && space->freeBytes >= floor) {
        store_.spaceEnough();
    } else {
        store_.spaceShort(space ? space->freeBytes : 0, floor);
    }
}

}  // namespace kavra::view
