// The catalogue's answers (spans, gaps, seeks, the clipping of a clock stepped back) on
// segment files built from a real stream, and the catalogue that recorders keep up to
// date against the one a reload of what they wrote gives.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "shared/base/chunk.hpp"
#include "support/files.hpp"
#include "view/record/camera_recorder.hpp"
#include "view/record/recorded_stream.hpp"
#include "view/record/recording_catalogue.hpp"
#include "view/record/recording_clock.hpp"
#include "view/record/recording_store.hpp"
#include "view/record/segment_index.hpp"
#include "view/record/segment_repair.hpp"
#include "view/stream/stream_start.hpp"

using namespace kavra;
using namespace kavra::view;
using namespace kavra::view::testing;
using namespace std::chrono_literals;
using kavra::view::testing::at;
using Kind = IndexEntry::Kind;

namespace {

class Catalogue : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(stream.bytes.empty()) << "gst-launch-1.0 made no stream";
        ASSERT_EQ(stream.keyFrames.size(), 4u);
    }

    // A finished segment of the stream named `start`: its key frames a second apart from
    // `start`, a mark, its end at `length` (at least 6 s, to come after the key frames).
    std::string recorded(const std::string& camera, WallTime start, std::chrono::milliseconds length) {
        std::string index;
        for (std::size_t i = 0; i < stream.keyFrames.size(); ++i) {
            index += indexLine({Kind::keyFrame, stream.keyFrames[i], start + i * 1000ms});
        }
        index += indexLine({Kind::mark, stream.bytes.size() - 10 * 188, start + length / 2});
        index += indexLine({Kind::end, stream.bytes.size(), start + length});
        return writeSegment(root, camera, start, stream.bytes, index);
    }

    std::vector<Span> allSpans(RecordingCatalogue& catalogue, const std::string& camera) {
        return catalogue.spans(camera, t0 - 24h, t0 + 24h);
    }

    const RecordedStream& stream = recordedStream();
    kavra::testing::TempDir dir;
    const std::string root = dir.path().string();
    const WallTime t0 = at("20261217T210000.000Z");
};

TEST_F(Catalogue, CutsBetweenSegmentsJoinAndGapsStay) {
    recorded("cam-a", t0, 60s);
    recorded("cam-a", t0 + 61s, 60s);   // a second after: one span
    recorded("cam-a", t0 + 123s, 60s);  // two seconds after: still one
    recorded("cam-a", t0 + 186s, 60s);  // three seconds after: a gap
    recorded("cam-a", t0 + 600s, 60s);  // the camera was away
    recorded("cam-b", t0 - 1h, 60s);    // a camera no longer on the LAN
    RecordingCatalogue catalogue(root);

    EXPECT_EQ(catalogue.load(), 6u);

    EXPECT_EQ(catalogue.cameras(), (std::vector<std::string>{"cam-a", "cam-b"}));
    EXPECT_EQ(allSpans(catalogue, "cam-a"),
              (std::vector<Span>{{t0, t0 + 183s}, {t0 + 186s, t0 + 246s}, {t0 + 600s, t0 + 660s}}));
    // A window cuts the spans that cross its edges and leaves out those beyond them.
    EXPECT_EQ(catalogue.spans("cam-a", t0 + 30s, t0 + 620s),
              (std::vector<Span>{{t0 + 30s, t0 + 183s}, {t0 + 186s, t0 + 246s}, {t0 + 600s, t0 + 620s}}));
    EXPECT_EQ(catalogue.spans("cam-a", t0 + 250s, t0 + 590s), std::vector<Span>{});
    EXPECT_EQ(allSpans(catalogue, "cam-b"), (std::vector<Span>{{t0 - 1h, t0 - 1h + 60s}}));
    EXPECT_EQ(allSpans(catalogue, "cam-c"), std::vector<Span>{});
}

TEST_F(Catalogue, SeekFindsTheKeyFrameAtOrBefore) {
    const std::string first = recorded("cam", t0, 10s);
    const std::string second = recorded("cam", t0 + 60s, 10s);
    RecordingCatalogue catalogue(root);
    catalogue.load();

    const struct {
        WallTime time;
        std::string path;  // empty: none
        std::size_t keyFrame;
    } cases[] = {
        {t0 - 1ms, "", 0},          // before the recording
        {t0, first, 0},
        {t0 + 2500ms, first, 2},
        {t0 + 3000ms, first, 3},
        {t0 + 30s, first, 3},       // in the gap: the last key frame before it
        {t0 + 60s, second, 0},
        {t0 + 1h, second, 3},       // after the recording
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(basicUtcTime(c.time));
        const auto seek = catalogue.keyFrameAtOrBefore("cam", c.time);
        ASSERT_EQ(seek.has_value(), !c.path.empty());
        if (!seek) continue;
        EXPECT_EQ(seek->path, c.path);
        EXPECT_EQ(seek->offset, stream.keyFrames[c.keyFrame]);
        EXPECT_EQ(seek->time, (c.path == first ? t0 : t0 + 60s) + c.keyFrame * 1000ms);
    }
    EXPECT_FALSE(catalogue.keyFrameAtOrBefore("other", t0 + 1s));
}

TEST_F(Catalogue, ClockSteppedBackIsClippedNotOverlapped) {
    const std::string first = recorded("cam", t0, 60s);
    // After a step back of 30 s: the next segment starts inside the first.
    const std::string second = recorded("cam", t0 + 30s, 60s);
    // And one wholly inside both.
    recorded("cam", t0 + 40s, 10s);
    recorded("cam", t0 + 120s, 60s);
    RecordingCatalogue catalogue(root);

    EXPECT_EQ(catalogue.load(), 4u);

    EXPECT_EQ(catalogue.segments("cam").size(), 4u);
    EXPECT_EQ(allSpans(catalogue, "cam"), (std::vector<Span>{{t0, t0 + 90s}, {t0 + 120s, t0 + 180s}}));
    // Inside the first segment's span: its key frame, though the second's also came before.
    EXPECT_EQ(catalogue.keyFrameAtOrBefore("cam", t0 + 45s)->path, first);
    // Past it, where only the clipped second runs.
    EXPECT_EQ(catalogue.keyFrameAtOrBefore("cam", t0 + 70s)->path, second);
}

TEST_F(Catalogue, ForgetsDeletedSegmentsOldestFirst) {
    const std::string older = recorded("cam-a", t0, 60s);
    const std::string oldest = recorded("cam-b", t0 - 10min, 60s);
    RecordingCatalogue catalogue(root);
    catalogue.load();

    ASSERT_TRUE(catalogue.oldest());
    EXPECT_EQ(catalogue.oldest()->path, oldest);
    EXPECT_EQ(catalogue.oldest()->cameraId, "cam-b");
    catalogue.forget(oldest);
    EXPECT_EQ(catalogue.cameras(), std::vector<std::string>{"cam-a"});
    EXPECT_EQ(catalogue.oldest()->path, older);
    catalogue.forget(older);
    EXPECT_FALSE(catalogue.oldest());
    EXPECT_EQ(catalogue.cameras(), std::vector<std::string>{});
}

TEST_F(Catalogue, LoadsWhatTheRepairFoundInACrashedSegment) {
    recorded("cam", t0, 60s);
    const std::string crashed =
        writeSegment(root, "cam", t0 + 61s, stream.bytes.substr(0, stream.keyFrames[2] + 1000), std::nullopt);
    repairRecordings(root);
    RecordingCatalogue catalogue(root);
    catalogue.load();

    const auto& segments = catalogue.segments("cam");
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[1].path, crashed);
    ASSERT_EQ(segments[1].keyFrames.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(segments[1].keyFrames[i].offset, stream.keyFrames[i]);
    EXPECT_FALSE(segments[1].open);
    EXPECT_EQ(allSpans(catalogue, "cam"), (std::vector<Span>{{t0, segments[1].end}}));
    EXPECT_GE(segments[1].end, t0 + 63s);
}

// A recorder writing the stream, the catalogue watching: it holds what a reload of the
// directory gives, the segment being written too, at every step.
TEST_F(Catalogue, KeptByTheRecorderAsAReloadWouldFindIt) {
    Clock::time_point steady{};
    std::chrono::system_clock::time_point wall{t0.time_since_epoch()};
    RecordingClock clock([&] { return steady; }, [&] { return wall; });
    // Chunks 20 ms apart put the stream's key frames 3.6 s apart: the third one cuts.
    boost::asio::io_context loop;
    RecordingStore store(root, clock, loop.get_executor(), SegmentBounds{.segmentLength = 5s});
    RecordingCatalogue catalogue(root);
    catalogue.load();
    store.observe(&catalogue);
    // What the writer has on disk, once it has written what it was given.
    auto reloaded = [&] {
        store.writer().drain();
        RecordingCatalogue fresh(root);
        fresh.load();
        return fresh.segments("cam");
    };
    {
        CameraRecorder recorder(store, "cam");
        StreamStart start;
        const std::size_t chunkBytes = 7 * 188;
        for (std::size_t at = 0; at < stream.bytes.size(); at += chunkBytes) {
            const auto bytes = std::as_bytes(std::span(stream.bytes).subspan(at, std::min(chunkBytes, stream.bytes.size() - at)));
            const Chunk chunk = makeChunk(bytes);
            start.take(chunk);
            recorder.take(chunk, start);
            steady += 20ms;
            wall += 20ms;
            const auto& live = catalogue.segments("cam");
            // While a segment is being written, its index ends without an end line.
            auto expected = reloaded();
            ASSERT_EQ(live.size(), expected.size());
            if (!expected.empty()) expected.back().open = live.back().open;
            ASSERT_EQ(live, expected) << at;
        }
        ASSERT_TRUE(catalogue.segments("cam").back().open);
    }
    EXPECT_EQ(catalogue.segments("cam"), reloaded());
    EXPECT_EQ(catalogue.segments("cam").size(), 2u);
    EXPECT_FALSE(catalogue.segments("cam").back().open);
}

}  // namespace
