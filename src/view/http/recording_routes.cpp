#include "view/http/recording_routes.hpp"

#include <algorithm>
#include <optional>

#include "view/http/camera_json.hpp"
#include "view/http/query_value.hpp"
#include "view/http/response.hpp"
#include "view/record/wall_time.hpp"

namespace kavra::view {
namespace {

constexpr std::string_view timeForm = "give an RFC 3339 time such as 2026-12-17T21:04:05Z";

// A parameter's time: nullopt with `error` set when it is there and does not parse, or
// when it must be there and is not.
std::optional<WallTime> timeParameter(std::string_view target, std::string_view name, bool required,
                                      std::string& error) {
    if (!hasQueryParameter(target, name)) {
        if (required) error = std::string(name) + " is missing: " + std::string(timeForm);
        return std::nullopt;
    }
    const std::optional<std::string> text = queryValue(target, name);
    const std::optional<WallTime> time = text ? parseRfc3339(*text) : std::nullopt;
    if (!time) error = std::string(name) + " is not a time: " + std::string(timeForm);
    return time;
}

// An answer that is its head alone.
RecordingAnswer only(std::string head) {
    RecordingAnswer answer;
    answer.head = std::move(head);
    return answer;
}

bool hasRecordings(const RecordingCatalogue& catalogue, std::string_view cameraId) {
    return !catalogue.segments(cameraId).empty();
}

}  // namespace

std::string spansJson(std::string_view cameraId, WallTime from, WallTime to, const std::vector<Span>& spans) {
    std::string out = "{\"camera\":" + jsonString(cameraId) + ",\"from\":" + jsonString(rfc3339(from)) +
                      ",\"to\":" + jsonString(rfc3339(to)) + ",\"spans\":[";
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"start\":" + jsonString(rfc3339(spans[i].start)) + ",\"end\":" + jsonString(rfc3339(spans[i].end)) +
               "}";
    }
    return out + "]}";
}

RecordingAnswer answerRecording(const RecordingCatalogue* catalogue, Route::Kind kind, std::string_view cameraId,
                                std::string_view target, bool headOnly, WallTime now) {
    if (!catalogue) return only(textResponse(404, "Nothing is recorded: kavra-view runs without -record", headOnly));
    if (!hasRecordings(*catalogue, cameraId))
        return only(textResponse(404, "Nothing is recorded of this camera", headOnly));
    std::string error;
    if (kind == Route::Kind::recordings) {
        const auto from = timeParameter(target, "from", false, error);
        const auto to = timeParameter(target, "to", false, error);
        if (!error.empty()) return only(textResponse(400, error, headOnly));
        const WallTime until = to.value_or(now);
        const WallTime since = from.value_or(until - std::chrono::hours(24));
        if (until <= since) return only(textResponse(400, "to must come after from", headOnly));
        const std::string json = spansJson(cameraId, since, until, catalogue->spans(cameraId, since, until));
        return only(contentResponse("application/json", json, headOnly));
    }

    const auto start = timeParameter(target, "start", true, error);
    std::optional<WallTime> end;
    if (kind == Route::Kind::clipTs && error.empty()) end = timeParameter(target, "end", true, error);
    if (!error.empty()) return only(textResponse(400, error, headOnly));
    if (end && *end <= *start) return only(textResponse(400, "end must come after start", headOnly));
    if (end && *end - *start > longestClip)
        return only(textResponse(400, "A clip is at most 24 hours long: ask for several", headOnly));
    std::vector<FileRange> ranges = recordedRanges(*catalogue, cameraId, *start, end);
    if (ranges.empty()) return only(textResponse(404, "Nothing is recorded at " + rfc3339(*start), headOnly));
    RecordingAnswer answer;
    if (kind == Route::Kind::recordedTs) {
        // The stream starts at a key frame up to a key-frame interval before `start`: the
        // page shows the moment of its picture from this one, not from the one it asked for.
        const std::optional<SeekPoint> seek = catalogue->keyFrameAtOrBefore(cameraId, *start);
        answer.head = streamHead("video/mp2t", "Recording-Start: " + rfc3339(seek ? seek->time : *start) + "\r\n");
        answer.paced = true;
        answer.follow = [catalogue, id = std::string(cameraId)](const std::string& path, std::uint64_t end) {
            return rangesAfter(*catalogue, id, path, end);
        };
    } else {
        const std::string name = std::string(cameraId) + "_" + basicUtcTime(*start) + "-" + basicUtcTime(*end) + ".ts";
        answer.head = downloadHead("video/mp2t", totalLength(ranges), name);
    }
    if (!headOnly) answer.ranges = std::move(ranges);
    return answer;
}

}  // namespace kavra::view
