#include "view/record/recording_catalogue.hpp"

#include <algorithm>
#include <filesystem>

namespace kavra::view {
namespace {

// A key frame never moves the end; only a mark or end line does, because those say how far the
// media had arrived.
void apply(RecordedSegment& segment, const IndexEntry& entry) {
    switch (entry.kind) {
    case IndexEntry::Kind::keyFrame:
        if (segment.keyFrames.empty()) segment.start = entry.time;
        segment.keyFrames.push_back({entry.offset, entry.time});
        break;
    case IndexEntry::Kind::mark:
        segment.end = entry.time;
        break;
    case IndexEntry::Kind::end:
        segment.end = entry.time;
        segment.open = false;
        break;
    }
    // The end begins at the name's time, so a later first key frame would leave it behind the
    // start. Named at 1000 ms with the first key frame at 1005, the end is lifted from 1000 to
    // 1005: an empty span until a mark comes.
    segment.end = std::max(segment.end, segment.start);
}

bool byName(const RecordedSegment& a, const RecordedSegment& b) { return a.named < b.named; }

}  // namespace

RecordingCatalogue::RecordingCatalogue(std::string directory) : directory_(std::move(directory)) {}

// A segment whose index is missing or does not parse is still listed, with an empty span at its
// name's time, so that retention can find and delete it.
std::size_t RecordingCatalogue::load() {
    cameras_.clear();
    const std::vector<SegmentOnDisk> found = segmentsOnDisk(directory_);
    for (const SegmentOnDisk& onDisk : found) {
        // Not open even when the index has no end line: its end is then its last mark.
        RecordedSegment segment{onDisk.mediaPath, onDisk.start, onDisk.start, onDisk.start, {}, false};
        // A repaired index always parses; one that still does not adds no key frame.
        if (const auto entries = parseIndex(readIndexText(indexPathOf(onDisk.mediaPath)).value_or(""))) {
            // Exactly: a week of eight cameras holds millions of key frames.
            segment.keyFrames.reserve(static_cast<std::size_t>(std::count_if(
                entries->begin(), entries->end(), [](const IndexEntry& e) { return e.kind == IndexEntry::Kind::keyFrame; })));
            for (const auto& entry : *entries) apply(segment, entry);
        }
        // segmentsOnDisk gives them oldest name first.
        cameras_[onDisk.cameraId].segments.push_back(std::move(segment));
    }
    return found.size();
}

std::vector<std::string> RecordingCatalogue::cameras() const {
    std::vector<std::string> ids;
    for (const auto& [id, camera] : cameras_) {
        if (!camera.segments.empty()) ids.push_back(id);
    }
    return ids;
}

std::optional<RecordedBounds> RecordingCatalogue::bounds(std::string_view cameraId) const {
    std::optional<RecordedBounds> found;
    for (const Span& span : clippedSpans(segments(cameraId))) {
        if (span.end <= span.start) continue;
        if (!found) found = RecordedBounds{span.start, span.end};
        found->newest = std::max(found->newest, span.end);
    }
    return found;
}

// Entry i belongs to segment i, which keyFrameAtOrBefore() relies on, so spans that come to
// nothing stay in. Segments 0-60, 40-100 and 50-55 give 0-60, 60-100 and 100-55, the last being
// none.
std::vector<Span> RecordingCatalogue::clippedSpans(const std::vector<RecordedSegment>& segments) {
    std::vector<Span> spans;
    spans.reserve(segments.size());
    std::optional<WallTime> reached;
    for (const auto& segment : segments) {
        const WallTime start = reached ? std::max(segment.start, *reached) : segment.start;
        spans.push_back({start, segment.end});
        // The furthest end so far, not the last one: a short segment inside a longer one must not
        // pull the limit back.
        reached = reached ? std::max(*reached, segment.end) : segment.end;
    }
    return spans;
}

// Joined first and cut to the window afterwards, so the window cannot change which segments join.
// An end at 60.0 s and a start at 61.5 s make one span, as does a gap of exactly joinGap; a start
// at 63 s begins another.
std::vector<Span> RecordingCatalogue::spans(std::string_view cameraId, WallTime from, WallTime to) const {
    std::vector<Span> joined;
    for (const Span& span : clippedSpans(segments(cameraId))) {
        if (span.end <= span.start) continue;
        if (!joined.empty() && span.start - joined.back().end <= joinGap) {
            joined.back().end = std::max(joined.back().end, span.end);
        } else {
            joined.push_back(span);
        }
    }
    std::vector<Span> inWindow;
    for (const Span& span : joined) {
        if (span.end > from && span.start < to) inWindow.push_back({std::max(span.start, from), std::min(span.end, to)});
    }
    return inWindow;
}

// Goes from the newest name back. With segments 0-60 and 40-100, the second is clipped to 60-100,
// so a seek to 50 passes over it and lands in the first. A time inside a gap gets the last key
// frame before the gap.
std::optional<SeekPoint> RecordingCatalogue::keyFrameAtOrBefore(std::string_view cameraId, WallTime time) const {
    const auto& list = segments(cameraId);
    const std::vector<Span> spans = clippedSpans(list);
    for (std::size_t i = list.size(); i-- > 0;) {
        if (spans[i].end <= spans[i].start || spans[i].start > time) continue;
        const auto& frames = list[i].keyFrames;
        // The binary search needs key frame times in rising order. It finds the first one after
        // the time, so the one wanted is just before it; when there is none, the segment before is
        // tried.
        const auto after = std::upper_bound(frames.begin(), frames.end(), time,
                                            [](WallTime t, const RecordedKeyFrame& frame) { return t < frame.time; });
        if (after == frames.begin()) continue;
        const auto& frame = *std::prev(after);
        return SeekPoint{list[i].path, frame.offset, frame.time};
    }
    return std::nullopt;
}

std::optional<SegmentRef> RecordingCatalogue::oldest() const {
    std::optional<SegmentRef> found;
    for (const auto& [id, camera] : cameras_) {
        // The list is sorted by name, so the first segment not being written is this camera's
        // oldest.
        const auto first = std::find_if(camera.segments.begin(), camera.segments.end(),
                                        [](const RecordedSegment& segment) { return !segment.open; });
        if (first != camera.segments.end() && (!found || first->named < found->start))
            found = SegmentRef{id, first->path, first->named};
    }
    return found;
}

// Takes the camera from the file name and compares the whole path as text. Erasing moves or frees
// the stored segments, so references from segments() do not outlive this call, and mediaPath must
// not refer to a path held in the list.
void RecordingCatalogue::forget(const std::string& mediaPath) {
    const auto parsed = parseSegmentStem(std::filesystem::path(mediaPath).filename().string());
    if (!parsed) return;
    const auto camera = cameras_.find(parsed->cameraId);
    if (camera == cameras_.end()) return;
    auto& list = camera->second.segments;
    std::erase_if(list, [&](const RecordedSegment& segment) { return segment.path == mediaPath; });
    if (camera->second.open == parsed->start) camera->second.open.reset();
    if (list.empty()) cameras_.erase(camera);
}

// The reference points into the catalogue and holds only until that camera's list changes.
const std::vector<RecordedSegment>& RecordingCatalogue::segments(std::string_view cameraId) const {
    static const std::vector<RecordedSegment> none;
    const auto camera = cameras_.find(cameraId);
    return camera == cameras_.end() ? none : camera->second.segments;
}

void RecordingCatalogue::segmentStarted(const std::string& cameraId, const std::string& mediaPath) {
    const auto parsed = parseSegmentStem(std::filesystem::path(mediaPath).filename().string());
    if (!parsed) return;
    Camera& camera = cameras_[cameraId];
    // One whose writing failed got no end line: it ends at its last mark.
    if (RecordedSegment* before = openSegment(camera)) before->open = false;
    RecordedSegment segment{mediaPath, parsed->start, parsed->start, parsed->start, {}, true};
    // Inserted by name rather than appended, since a clock stepped back gives a new segment an
    // earlier name. std::move is only a cast here, so the search still reads a whole segment
    // whichever argument is evaluated first.
    camera.segments.insert(std::upper_bound(camera.segments.begin(), camera.segments.end(), segment, byName),
                           std::move(segment));
    camera.open = parsed->start;
}

// A line for a camera with no segment being written is dropped. An end line closes the segment, so
// later lines find none until the next segmentStarted().
void RecordingCatalogue::indexed(const std::string& cameraId, const IndexEntry& entry) {
    const auto camera = cameras_.find(cameraId);
    if (camera == cameras_.end()) return;
    RecordedSegment* segment = openSegment(camera->second);
    if (!segment) return;
    apply(*segment, entry);
    if (!segment->open) camera->second.open.reset();
}

void RecordingCatalogue::segmentFailed(const std::string& cameraId, const std::string& mediaPath, bool removed) {
    const auto camera = cameras_.find(cameraId);
    if (camera == cameras_.end()) return;
    // It ends at its last mark, as after a crash, and retention may take it.
    if (RecordedSegment* segment = openSegment(camera->second)) segment->open = false;
    camera->second.open.reset();
    // Last, because forget() may erase the camera and leave the iterator dangling.
    if (removed) forget(mediaPath);
}

RecordedSegment* RecordingCatalogue::openSegment(Camera& camera) {
    if (!camera.open) return nullptr;
    auto& list = camera.segments;
    // Usually the last; after the clock stepped back, somewhere before it.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (it->named == *camera.open && it->open) return &*it;
    }
    return nullptr;
}

}  // namespace kavra::view
