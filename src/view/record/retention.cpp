#include "view/record/retention.hpp"

#include <algorithm>
#include <dirent.h>
#include <map>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "shared/base/log.hpp"

namespace kavra::view {
namespace {

std::vector<std::string> entriesOf(const std::string& directory) {
    std::vector<std::string> names;
    DIR* folder = ::opendir(directory.c_str());
    if (!folder) return names;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(folder);
    return names;
}

}  // namespace

std::optional<FileSystemSpace> spaceOf(const std::string& path) {
    struct statvfs figures {};
    if (::statvfs(path.c_str(), &figures) != 0) return std::nullopt;
    return FileSystemSpace{static_cast<std::uint64_t>(figures.f_bavail) * figures.f_frsize,
                           static_cast<std::uint64_t>(figures.f_blocks) * figures.f_frsize};
}

std::vector<SegmentOnDisk> segmentsOnDisk(const std::string& directory) {
    std::vector<SegmentOnDisk> segments;
    for (const std::string& camera : entriesOf(directory)) {
        const std::string folder = directory + "/" + camera;
        for (const std::string& file : entriesOf(folder)) {
            if (!file.ends_with(".ts")) continue;
            const auto name = parseSegmentStem(file);
            // Only a camera's own segments, in its own folder.
            if (!name || name->cameraId != camera) continue;
            segments.push_back({folder + "/" + file.substr(0, file.size() - 3), name->cameraId, name->start});
        }
    }
    std::sort(segments.begin(), segments.end(), [](const SegmentOnDisk& a, const SegmentOnDisk& b) {
        return a.start != b.start ? a.start < b.start : a.stem < b.stem;
    });
    return segments;
}

Retention::Retention(RecordingStore& store, RetentionPolicy policy, SpaceOf space)
    : store_(store), policy_(policy), space_(std::move(space)) {}

bool Retention::deletable(const SegmentOnDisk& segment) const { return !store_.beingWritten(segment.stem + ".ts"); }

void Retention::remove(const SegmentOnDisk& segment) {
    ::unlink((segment.stem + ".ts").c_str());
    ::unlink((segment.stem + ".idx").c_str());
    if (onDeleted_) onDeleted_(segment.stem);
}

void Retention::deleteAged(const std::vector<SegmentOnDisk>& segments, WallTime now) {
    const WallTime cutoff = now - std::chrono::duration_cast<std::chrono::milliseconds>(policy_.keep);
    // The next segment's start, per camera, walking from the newest back.
    std::map<std::string, WallTime> nextStart;
    for (auto segment = segments.rbegin(); segment != segments.rend(); ++segment) {
        const auto next = nextStart.find(segment->cameraId);
        std::optional<WallTime> end;
        if (next != nextStart.end()) {
            end = next->second;
        } else if (struct stat file {}; ::stat((segment->stem + ".ts").c_str(), &file) == 0) {
            end = WallTime{std::chrono::milliseconds{std::int64_t{file.st_mtim.tv_sec} * 1000 +
                                                     file.st_mtim.tv_nsec / 1000000}};
        }
        nextStart[segment->cameraId] = segment->start;
        if (end && *end < cutoff && deletable(*segment)) remove(*segment);
    }
}

void Retention::round(WallTime now, Clock::time_point steadyNow) {
    const std::string& directory = store_.directory();
    std::optional<std::vector<SegmentOnDisk>> segments;
    if (policy_.keep > std::chrono::nanoseconds{0} &&
        (!lastAgeRound_ || steadyNow - *lastAgeRound_ >= ageInterval)) {
        lastAgeRound_ = steadyNow;
        segments = segmentsOnDisk(directory);
        deleteAged(*segments, now);
        segments.reset();  // some are gone
    }

    std::optional<FileSystemSpace> space = space_(directory);
    if (!space) return;  // a directory that is gone: the recorders say so when they try
    const std::uint64_t floor = policy_.floor.of(space->totalBytes);
    if (space->freeBytes >= floor) {
        store_.spaceEnough();
        return;
    }
    segments = segmentsOnDisk(directory);
    for (const SegmentOnDisk& segment : *segments) {
        if (!deletable(segment)) continue;
        remove(segment);
        space = space_(directory);
        if (!space || space->freeBytes >= floor) break;
    }
    if (space && space->freeBytes >= floor) {
        store_.spaceEnough();
    } else {
        store_.spaceShort(space ? space->freeBytes : 0, floor);
    }
}

}  // namespace kavra::view
