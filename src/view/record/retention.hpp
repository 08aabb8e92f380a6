// What recording keeps: whole segments go, oldest first, when they ended before the age
// limit (-keep) or while the file system's free space is under the floor (-keep-free). A
// segment being written is never deleted. When nothing more can go and space is still
// short (someone else fills the disk), recording pauses through the store, and resumes
// by itself once a round finds space again.
//
// The catalogue says which segments there are, when each ended and which are being
// written, so a round reads no folder: it looks at ages in the catalogue and at free space
// (one statvfs), every ten seconds. What it deletes it takes out of the catalogue.
//
// The loop's thread only; the file system's figures are given, for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "shared/base/clock.hpp"
#include "view/record/free_space_floor.hpp"
#include "view/record/recording_catalogue.hpp"
#include "view/record/recording_store.hpp"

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

class Retention {
public:
    static constexpr std::chrono::seconds roundInterval{10};

    using SpaceOf = std::function<std::optional<FileSystemSpace>(const std::string&)>;

    Retention(RecordingStore& store, RecordingCatalogue& catalogue, RetentionPolicy policy, SpaceOf space = spaceOf);

    // One round at `now`.
    void round(WallTime now);

private:
    void remove(const std::string& mediaPath);
    void deleteAged(WallTime now);

    RecordingStore& store_;
    RecordingCatalogue& catalogue_;
    RetentionPolicy policy_;
    SpaceOf space_;
};

}  // namespace kavra::view
