// A wall clock that steps while a camera is recorded (a Pi without a real-time clock that
// syncs over NTP, an owner who sets the time): either way, the segment ends where its
// media ended, one line says so, and the next segment starts at the new time, so that no
// segment's times run backwards. A clock that only wavers within the tolerance is no step.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "shared/base/chunk.hpp"
#include "support/files.hpp"
#include "support/stderr_capture.hpp"
#include "view/record/camera_recorder.hpp"
#include "view/record/recorded_stream.hpp"
#include "view/record/recording_catalogue.hpp"
#include "view/record/recording_clock.hpp"
#include "view/record/recording_store.hpp"
#include "view/stream/stream_start.hpp"

using namespace kavra;
using namespace kavra::view;
using namespace kavra::view::testing;
using namespace std::chrono_literals;

namespace {

struct Step {
    const char* name;
    std::chrono::milliseconds by;
    std::size_t segments;  // at the end of the stream
};

void PrintTo(const Step& step, std::ostream* out) { *out << step.name; }

class ClockSteps : public ::testing::TestWithParam<Step> {};

TEST_P(ClockSteps, EndTheSegmentAndTheNextStartsAtTheNewTime) {
    const Step& step = GetParam();
    const RecordedStream& stream = recordedStream();
    ASSERT_FALSE(stream.bytes.empty()) << "gst-launch-1.0 made no stream";
    kavra::testing::TempDir dir;
    const std::string root = dir.path().string();

    Clock::time_point steady{};
    std::chrono::system_clock::time_point wall{at("20261217T210000.000Z").time_since_epoch()};
    RecordingClock clock([&] { return steady; }, [&] { return wall; });
    // Segments far longer than the stream: only the step may cut it.
    boost::asio::io_context loop;
    RecordingStore store(root, clock, loop.get_executor(), SegmentBounds{.segmentLength = 1h});
    RecordingCatalogue catalogue(root);
    catalogue.load();
    store.observe(&catalogue);
    const WallTime began = at("20261217T210000.000Z");
    kavra::testing::StderrCapture log;
    {
        CameraRecorder recorder(store, "cam");
        StreamStart start;
        const std::size_t chunkBytes = 7 * 188;
        const std::size_t halfway = stream.bytes.size() / 2;
        for (std::size_t at = 0; at < stream.bytes.size(); at += chunkBytes) {
            if (at <= halfway && halfway < at + chunkBytes) wall += step.by;
            const Chunk chunk = makeChunk(
                std::as_bytes(std::span(stream.bytes).subspan(at, std::min(chunkBytes, stream.bytes.size() - at))));
            start.take(chunk);
            recorder.take(chunk, start);
            steady += 20ms;
            wall += 20ms;
        }
    }
    const std::string lines = log.text();

    const std::vector<RecordedSegment>& segments = catalogue.segments("cam");
    ASSERT_EQ(segments.size(), step.segments) << lines;
    for (const RecordedSegment& segment : segments) {
        // Within a segment, times never run backwards, and its span ends where its media did.
        for (std::size_t k = 1; k < segment.keyFrames.size(); ++k)
            EXPECT_GE(segment.keyFrames[k].time, segment.keyFrames[k - 1].time) << segment.path;
        EXPECT_GE(segment.end, segment.keyFrames.back().time) << segment.path;
        EXPECT_EQ(segment.start, segment.keyFrames.front().time) << segment.path;
    }
    if (step.segments == 1) {
        EXPECT_EQ(lines.find("Wall clock stepped"), std::string::npos) << lines;
        return;
    }
    // One line, and the new segment's time is the stepped clock's: the step away from
    // where the old one ended, and the wait for a key frame more. (The catalogue orders
    // segments by their names' times: after a step back, the new one comes first.)
    EXPECT_NE(lines.find("Wall clock stepped by " + std::to_string(step.by.count()) + " ms"), std::string::npos)
        << lines;
    const bool oldFirst = segments[0].start >= began;
    const RecordedSegment& before = segments[oldFirst ? 0 : 1];
    const RecordedSegment& after = segments[oldFirst ? 1 : 0];
    EXPECT_EQ(before.start, began) << lines;
    const auto gap = after.start - before.end;
    EXPECT_GE(gap, step.by) << lines;
    EXPECT_LE(gap, step.by + 4s) << lines;
}

INSTANTIATE_TEST_SUITE_P(Recording, ClockSteps,
                         ::testing::Values(Step{"an hour forward", 1h, 2}, Step{"an hour back", -1h, 2},
                                           Step{"a second back", -1s, 2}, Step{"wavering within the tolerance", 300ms, 1}));

}  // namespace
