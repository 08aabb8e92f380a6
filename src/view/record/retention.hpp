// What recording keeps: whole segments go, oldest first, when they are older than the age
// limit (-keep) or while the file system's free space is under the floor (-keep-free). A
// segment being written is never deleted. When nothing more can go and space is still
// short (someone else fills the disk), recording pauses through the store, and resumes
// by itself once a round finds space again.
//
// A round looks at free space (one statvfs) every time, and reads the folders only when
// something is to go: for space, or for age once a minute. A segment's end is taken as the
// start of its camera's next segment, or, for the last one, its file's modification time.
//
// The loop's thread only; the clock and the file system's figures are given, for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "view/record/free_space_floor.hpp"
#include "view/record/recording_store.hpp"
#include "view/record/segment_names.hpp"

namespace kavra::view {

struct RetentionPolicy {
    std::chrono::nanoseconds keep{0};  // 0: segments go only for space
    FreeSpaceFloor floor;
};

struct FileSystemSpace {
    std::uint64_t freeBytes = 0;
    std::uint64_t totalBytes = 0;
};

// The space of the file system that holds `path`; nullopt when it cannot be had (the
// directory is gone).
std::optional<FileSystemSpace> spaceOf(const std::string& path);

// One recorded segment as its name gives it.
struct SegmentOnDisk {
    std::string stem;  // DIR/ID/ID_TIME, without extension
    std::string cameraId;
    WallTime start;
};

// Every segment under `directory`, oldest first.
std::vector<SegmentOnDisk> segmentsOnDisk(const std::string& directory);

class Retention {
public:
    static constexpr std::chrono::seconds roundInterval{10};
    static constexpr std::chrono::seconds ageInterval{60};

    using SpaceOf = std::function<std::optional<FileSystemSpace>(const std::string&)>;

    Retention(RecordingStore& store, RetentionPolicy policy, SpaceOf space = spaceOf);

    // Hears of every segment deleted, by its stem.
    void onDeleted(std::function<void(const std::string&)> observer) { onDeleted_ = std::move(observer); }

    // One round at `now`.
    void round(WallTime now, Clock::time_point steadyNow);

private:
    bool deletable(const SegmentOnDisk& segment) const;
    void remove(const SegmentOnDisk& segment);
    void deleteAged(const std::vector<SegmentOnDisk>& segments, WallTime now);

    RecordingStore& store_;
    RetentionPolicy policy_;
    SpaceOf space_;
    std::function<void(const std::string&)> onDeleted_;
    std::optional<Clock::time_point> lastAgeRound_;
};

}  // namespace kavra::view
