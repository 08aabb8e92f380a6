// The answers of the recordings' routes, without sockets:
//   /cameras/ID/recordings?from=T&to=T   the recorded spans as JSON (the last 24 hours by
//                                        default), gaps left as gaps
//   /cameras/ID/recorded.ts?start=T      the recording from the key frame at or before T on,
//                                        across segments, sent at the pace it was recorded,
//                                        and on as it is written
//   /cameras/ID/clip.ts?start=T&end=T    the same from T to T', as a download of known length
// Times are RFC 3339 (view/record/wall_time.hpp), in the query (query_value.hpp). A
// camera that has left the LAN keeps its recordings, so an id is looked up in the
// catalogue, not in the camera list. A time that does not parse is a 400 that says so; a
// moment with nothing recorded, a 404.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "view/http/file_sender.hpp"
#include "view/http/route.hpp"
#include "view/record/recorded_ranges.hpp"
#include "view/record/recording_catalogue.hpp"

namespace kavra::view {

// The longest clip: a day.
inline constexpr std::chrono::hours longestClip{24};

struct RecordingAnswer {
    std::string head;  // the whole response when there are no ranges
    std::vector<FileRange> ranges;
    bool paced = false;  // sent at the pace of the recording, not as fast as it goes
    FollowOn follow;     // what is written after the ranges, for a recording with no end
};

// `catalogue` is null when kavra-view does not record; it outlives the answer's follow.
RecordingAnswer answerRecording(const RecordingCatalogue* catalogue, Route::Kind kind, std::string_view cameraId,
                                std::string_view target, bool headOnly, WallTime now);

// The spans' JSON: {"camera":ID,"from":T,"to":T,"spans":[{"start":T,"end":T},...]}.
std::string spansJson(std::string_view cameraId, WallTime from, WallTime to, const std::vector<Span>& spans);

}  // namespace kavra::view
