/*
 * Joins a camera id and a start time into a file name, splits such a name again, and walks the
 * recording folders for media files. The walk leans on the parser: a file counts only if its name
 * parses and the id in it equals its folder's name. Whatever does not fit is passed over without
 * an error.
 */
#include "view/record/segment_names.hpp"

#include <algorithm>
#include <filesystem>

namespace kavra::view {
namespace {

bool idCharacters(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

}  // namespace

std::string segmentStem(std::string_view cameraId, WallTime firstKeyFrame) {
    std::string stem(cameraId);
    stem += '_';
    stem += basicUtcTime(firstKeyFrame);
    return stem;
}

std::optional<SegmentName> parseSegmentStem(std::string_view stem) {
    // A bare stem has a dot as well, before its milliseconds, but ".123Z" equals neither extension
    // and so stays on.
    if (const auto dot = stem.rfind('.'); dot != std::string_view::npos && stem.size() - dot <= 4 &&
                                          (stem.substr(dot) == ".ts" || stem.substr(dot) == ".idx")) {
        stem = stem.substr(0, dot);
    }
    // Neither a valid id nor the time holds an underscore, so the last one is the joint; an id
    // with another in it fails idCharacters.
    const auto cut = stem.rfind('_');
    if (cut == std::string_view::npos) return std::nullopt;
    const std::string_view id = stem.substr(0, cut);
    const auto time = parseBasicUtcTime(stem.substr(cut + 1));
    if (!idCharacters(id) || !time) return std::nullopt;
    return SegmentName{std::string(id), *time};
}

std::string indexPathOf(const std::string& mediaPath) {
    const std::string_view extension = ".ts";
    // The last three characters go unread, so the path must end in ".ts".
    const std::string_view stem = std::string_view(mediaPath).substr(0, mediaPath.size() - extension.size());
    return std::string(stem) + ".idx";
}

std::vector<SegmentOnDisk> segmentsOnDisk(const std::string& directory) {
    namespace fs = std::filesystem;
    std::vector<SegmentOnDisk> segments;
    std::error_code error;
    // Given an error code, a directory that cannot be opened yields an empty walk instead of an
    // exception.
    for (const auto& folder : fs::directory_iterator(directory, error)) {
        std::error_code ignored;
        if (!folder.is_directory(ignored)) continue;
        const std::string camera = folder.path().filename().string();
        for (const auto& file : fs::directory_iterator(folder.path(), ignored)) {
            const std::string name = file.path().filename().string();
            if (!name.ends_with(".ts")) continue;
            const auto parsed = parseSegmentStem(name);
            if (!parsed || parsed->cameraId != camera) continue;
            segments.push_back({file.path().string(), parsed->cameraId, parsed->start});
        }
    }
    std::sort(segments.begin(), segments.end(), [](const SegmentOnDisk& a, const SegmentOnDisk& b) {
        // Cameras can share a start time; the path breaks the tie, so the order does not hang on
        // the walk's.
        return a.start != b.start ? a.start < b.start : a.mediaPath < b.mediaPath;
    });
    return segments;
}

}  // namespace kavra::view
