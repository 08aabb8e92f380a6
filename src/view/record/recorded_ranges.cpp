#include "view/record/recorded_ranges.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace kavra::view {
namespace {

constexpr std::uint64_t packet = 188;

// The byte at which `end` falls between a boundary at (fromOffset, fromTime) and the next
// at (toOffset, toTime), rounded up to a whole packet and kept within the two.
std::uint64_t offsetAt(WallTime end, std::uint64_t fromOffset, WallTime fromTime, std::uint64_t toOffset,
                       WallTime toTime) {
    if (end <= fromTime) return fromOffset;
    if (end >= toTime || toTime <= fromTime) return toOffset;
    // Here fromTime < end < toTime, so the divisor is positive. With 0 at 0 s and 1880 at 1 s, an
    // end at 0.25 s gives byte 470, rounded up to 564, three packets.
    const long double share =
        static_cast<long double>((end - fromTime).count()) / static_cast<long double>((toTime - fromTime).count());
    auto offset = fromOffset + static_cast<std::uint64_t>(share * static_cast<long double>(toOffset - fromOffset));
    offset = (offset + packet - 1) / packet * packet;
    return std::clamp(offset, fromOffset, toOffset);
}

// Where `end` falls in [from, to) of a segment, by the index's lines between them.
std::uint64_t endOffset(WallTime end, std::uint64_t from, WallTime fromTime, std::uint64_t to, WallTime toTime,
                        const std::vector<IndexEntry>& lines) {
    std::uint64_t lowOffset = from;
    WallTime lowTime = fromTime;
    for (const IndexEntry& line : lines) {
        // Lines at or outside the two bounds add nothing, as the bounds come with their own times.
        // With a mark every second, an end at 4.5 s is interpolated between the marks at 4 s and 5
        // s alone, so an uneven bitrate elsewhere in the stretch does not shift it.
        if (line.offset <= from || line.offset >= to) continue;
        if (line.time >= end) return offsetAt(end, lowOffset, lowTime, line.offset, line.time);
        lowOffset = line.offset;
        lowTime = line.time;
    }
    return offsetAt(end, lowOffset, lowTime, to, toTime);
}

// Bytes [from, to) of `segment`, cut at its key frames, each piece with the time of the key
// frame it starts at or follows (the first key frame's for the tables before it).
void addPieces(const RecordedSegment& segment, std::uint64_t from, std::uint64_t to, std::vector<FileRange>& ranges) {
    const std::vector<RecordedKeyFrame>& frames = segment.keyFrames;
    const auto byOffset = [](std::uint64_t offset, const RecordedKeyFrame& frame) { return offset < frame.offset; };
    auto next = std::upper_bound(frames.begin(), frames.end(), from, byOffset);
    while (from < to) {
        const WallTime time = next == frames.begin() ? (frames.empty() ? segment.start : frames.front().time)
                                                     : std::prev(next)->time;
        const std::uint64_t until = next == frames.end() ? to : std::min(next->offset, to);
        const WallTime end = next != frames.end() && until == next->offset ? next->time : std::max(segment.end, time);
        ranges.push_back({segment.path, from, until - from, time, end});
        from = until;
        if (next != frames.end()) ++next;
    }
}

// Whole packets of `segment` written after `from`.
void addWritten(const RecordedSegment& segment, std::uint64_t from, const SizeOf& sizeOf,
                std::vector<FileRange>& ranges) {
    const std::optional<std::uint64_t> size = sizeOf(segment.path);
    if (size) addPieces(segment, from, *size / packet * packet, ranges);
}

}  // namespace

std::vector<IndexEntry> indexOf(const std::string& mediaPath) {
    // An index that does not parse gives no lines, and endOffset then interpolates over the whole
    // stretch.
    return parseIndex(readIndexText(indexPathOf(mediaPath)).value_or("")).value_or(std::vector<IndexEntry>{});
}

std::optional<std::uint64_t> fileSize(const std::string& path) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(file.st_size);
}

std::uint64_t totalLength(const std::vector<FileRange>& ranges) {
    std::uint64_t total = 0;
    for (const FileRange& range : ranges) total += range.length;
    return total;
}

std::vector<FileRange> recordedRanges(const RecordingCatalogue& catalogue, std::string_view cameraId, WallTime start,
                                      std::optional<WallTime> end, const SizeOf& sizeOf, const IndexOf& index) {
    std::vector<FileRange> ranges;
    if (catalogue.spans(cameraId, start, start + std::chrono::milliseconds(1)).empty()) return ranges;
    const std::optional<SeekPoint> seek = catalogue.keyFrameAtOrBefore(cameraId, start);
    if (!seek) return ranges;
    const std::vector<RecordedSegment>& segments = catalogue.segments(cameraId);
    auto segment = std::find_if(segments.begin(), segments.end(),
                                [&](const RecordedSegment& s) { return s.path == seek->path; });
    bool first = true;
    for (; segment != segments.end(); ++segment) {
        if (end && segment->start >= *end && !first) break;
        const std::optional<std::uint64_t> size = sizeOf(segment->path);
        if (!size || segment->keyFrames.empty()) continue;
        const std::uint64_t whole = *size / packet * packet;
        const auto add = [&](std::uint64_t from, std::uint64_t to, WallTime time, WallTime until) {
            if (to > from) ranges.push_back({segment->path, from, to - from, time, until});
        };
        const std::vector<RecordedKeyFrame>& frames = segment->keyFrames;
        // The segment's own tables lie before its first key frame.
        add(0, std::min(frames.front().offset, whole), frames.front().time, frames.front().time);
        for (std::size_t k = 0; k < frames.size(); ++k) {
            if (first && frames[k].offset < seek->offset) continue;
            const std::uint64_t from = std::min(frames[k].offset, whole);
            const bool last = k + 1 == frames.size();
            const std::uint64_t nextOffset = last ? whole : std::min(frames[k + 1].offset, whole);
            const WallTime nextTime = last ? segment->end : frames[k + 1].time;
            if (end && *end < nextTime) {
                add(from, endOffset(*end, from, frames[k].time, nextOffset, nextTime, index(segment->path)),
                    frames[k].time, *end);
                return ranges;
            }
            add(from, nextOffset, frames[k].time, nextTime);
        }
        first = false;
        if (end && segment->end >= *end) break;
    }
    return ranges;
}

RangesAfter rangesAfter(const RecordingCatalogue& catalogue, std::string_view cameraId, const std::string& path,
                        std::uint64_t offset, const SizeOf& sizeOf) {
    const std::vector<RecordedSegment>& segments = catalogue.segments(cameraId);
    const auto at = std::find_if(segments.begin(), segments.end(),
                                 [&](const RecordedSegment& s) { return s.path == path; });
    if (at == segments.end() || !sizeOf(path)) return {{}, true};
    RangesAfter after;
    addWritten(*at, offset, sizeOf, after.ranges);
    if (!after.ranges.empty() || at->open) return after;
    // The recorder starts the next segment as it ends one, so the one being written now
    // follows: after the end of this one, wherever its name sorts.
    const auto next = std::find_if(segments.begin(), segments.end(), [](const RecordedSegment& s) { return s.open; });
    if (next == segments.end()) return {{}, true};
    addWritten(*next, 0, sizeOf, after.ranges);
    return after;
}

}  // namespace kavra::view
