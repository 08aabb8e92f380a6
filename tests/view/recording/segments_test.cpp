// kavra-view -record with real cameras: two `kavra -test` servers on a veth link, the built
// kavra-view recording into a tmpfs. Each camera gets its folder and a segment that
// ffprobe, VLC and ffplay open while it is being written; once the cameras stop, each
// segment is whole, and they open it again:
// packets, tables, a key frame first, an index that matches the bytes and ends with the
// segment. A camera that goes away and comes back continues in a new segment; when a
// segment has had its time, the next continues the stream.
//
// The test pattern has a key frame every 10 s and segments last a minute unless a test
// says otherwise, so the shorter runs see one segment per camera connection.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/files.hpp"
#include "view/recording/recorded_files.hpp"
#include "view/recording/recording_rig.hpp"

namespace kavra::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// VLC and ffplay open `segment` as it is: VLC demuxes H.264 frames out of it, and ffplay
// plays a second or more of it.
void expectPlayersOpen(const fs::path& segment) {
    const std::string copied = vlcCopied(segment);
    ASSERT_TRUE(copied.starts_with("h264,")) << segment << ": " << copied;
    EXPECT_GE(std::stoi(copied.substr(5)), 10) << segment << ": " << copied;
    std::string said;
    EXPECT_GE(ffplayPlayed(segment, 2, said), 1.0) << segment << ": " << said;
}

TEST(RecordingSegments, EachCameraHasPlayableWholeSegments) {
    PeerLink link;
    RecordingDisk disk;
    Camera cameras[] = {{link, "CamA", 24201}, {link, "CamB", 24202}};
    for (const Camera& camera : cameras) {
        std::string log;
        ASSERT_TRUE(camera.announced(log)) << log;
    }
    auto view = startRecordingView(18201, disk.path());
    for (const Camera& camera : cameras) ASSERT_TRUE(view->waitForErr(foundLine(camera), 10s)) << view->err();
    expectLogLine(view->err(), "Recording every camera into " + disk.path().string());

    // A segment per camera that holds two key frames: 10 s of video or more. From the
    // cameras' start: up to 10 s to the first key frame, 10 s to the next.
    for (const Camera& camera : cameras) {
        const fs::path folder = disk.path() / camera.id();
        ASSERT_TRUE(waitFor(
            [&] {
                const auto segments = segmentsIn(folder);
                return !segments.empty() && linesOfKind(indexOf(segments.back()), 'k') >= 2;
            },
            35s))
            << camera.id() << "\n"
            << view->err();
    }
    // Players open the segment being written.
    for (const Camera& camera : cameras) {
        const auto segments = segmentsIn(disk.path() / camera.id());
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_EQ(probedCodec(segments.back()), "h264") << segments.back();
        EXPECT_EQ(probedFirstFrame(segments.back()), "1,I") << segments.back();
    }
    // The other players with one camera's: the other's is made the same way.
    expectPlayersOpen(segmentsIn(disk.path() / cameras[0].id()).back());

    // The cameras' connections end: each segment ends cleanly, with what came last.
    for (Camera& camera : cameras) camera.kill();
    for (const Camera& camera : cameras) {
        const auto segments = segmentsIn(disk.path() / camera.id());
        ASSERT_EQ(segments.size(), 1u);
        ASSERT_TRUE(waitFor([&] { return linesOfKind(indexOf(segments.back()), 'e') == 1; }, 10s))
            << readFile(fs::path(segments.back()).replace_extension(".idx")) << view->err();
        const auto index = indexOf(segments.back());
        EXPECT_EQ(index.back().kind, 'e');
        EXPECT_EQ(index.back().offset, fs::file_size(segments.back()));
        expectWholeSegment(segments.back());
        EXPECT_EQ(probedFirstFrame(segments.back()), "1,I") << segments.back();
    }
    expectPlayersOpen(segmentsIn(disk.path() / cameras[0].id()).back());
    EXPECT_EQ(linesWith(view->err(), "Recording paused").size(), 0u) << view->err();
}

TEST(RecordingSegments, ACameraThatComesBackStartsANewSegment) {
    PeerLink link;
    RecordingDisk disk;
    Camera camera(link, "CamA", 24211);
    std::string log;
    ASSERT_TRUE(camera.announced(log)) << log;
    auto view = startRecordingView(18211, disk.path());
    ASSERT_TRUE(view->waitForErr(foundLine(camera), 10s)) << view->err();
    const fs::path folder = disk.path() / camera.id();
    ASSERT_TRUE(waitFor(
        [&] { return !segmentsIn(folder).empty() && linesOfKind(indexOf(segmentsIn(folder)[0]), 'm') >= 2; }, 25s))
        << view->err();

    // Killed, it says no goodbye: its connection ends and the segment with it.
    camera.kill();
    const fs::path first = segmentsIn(folder)[0];
    ASSERT_TRUE(waitFor([&] { return linesOfKind(indexOf(first), 'e') == 1; }, 10s)) << view->err();
    const auto ended = indexOf(first);
    EXPECT_EQ(ended.back().kind, 'e');
    EXPECT_EQ(ended.back().offset, fs::file_size(first));
    expectWholeSegment(first);

    std::this_thread::sleep_for(3s);
    camera.start();
    ASSERT_TRUE(camera.announced(log)) << log;
    // Found again (or never lost), connected, and at its first key frame: up to 10 s.
    ASSERT_TRUE(waitFor([&] { return segmentsIn(folder).size() == 2; }, 30s)) << view->err();
    const fs::path second = segmentsIn(folder)[1];
    EXPECT_EQ(segmentsIn(folder)[0], first);
    EXPECT_GT(nameTime(second).value_or(0), ended.back().milliseconds);
    EXPECT_EQ(indexOf(first).size(), ended.size()) << "the ended segment was written to again";
    ASSERT_TRUE(waitFor([&] { return linesOfKind(indexOf(second), 'm') >= 2; }, 10s)) << view->err();
    EXPECT_EQ(probedFirstFrame(second), "1,I") << second;
}

// Segments of 10 s: the first ends at the first key frame after 10 s (the test pattern's
// next one) and the next begins with it, the two together holding the camera's stream without a gap, as a
// plain TCP reader beside kavra-view got it.
TEST(RecordingSegments, AfterItsTimeTheNextSegmentContinuesTheStream) {
    PeerLink link;
    RecordingDisk disk;
    Camera camera(link, "CamA", 24241);
    std::string log;
    ASSERT_TRUE(camera.announced(log)) << log;
    StreamTap tap(cameraAddress, camera.port());
    ASSERT_TRUE(tap.connected());
    auto view = startRecordingView(18241, disk.path(), {"-segment", "10s"});
    ASSERT_TRUE(view->waitForErr(foundLine(camera), 10s)) << view->err();
    const fs::path folder = disk.path() / camera.id();
    // Up to 10 s to the first key frame, 10 s, up to 10 s to the key frame that cuts.
    ASSERT_TRUE(waitFor(
        [&] { return segmentsIn(folder).size() == 2 && linesOfKind(indexOf(segmentsIn(folder)[1]), 'm') >= 2; }, 60s))
        << view->err();
    camera.kill();
    const auto segments = segmentsIn(folder);
    ASSERT_TRUE(waitFor([&] { return linesOfKind(indexOf(segments[1]), 'e') == 1; }, 10s)) << view->err();
    tap.stop();
    ASSERT_EQ(segmentsIn(folder).size(), 2u);
    for (const fs::path& segment : segments) expectWholeSegment(segment);

    const auto first = indexOf(segments[0]);
    ASSERT_EQ(first.back().kind, 'e');
    EXPECT_EQ(first.back().offset, fs::file_size(segments[0]));
    const std::int64_t span = first.back().milliseconds - nameTime(segments[0]).value_or(0);
    EXPECT_GE(span, 10'000);
    EXPECT_LT(span, 25'000);  // a key frame every 10 s, and a margin
    EXPECT_GE(nameTime(segments[1]).value_or(0), first.back().milliseconds);

    // From its key frame on, each segment is the camera's stream as the reader got it, and
    // the second begins where the first ends; the key frame's first packets may be in both,
    // when its IDR slice came only in a later packet.
    const std::string& stream = tap.bytes();
    std::size_t at[2] = {};
    std::size_t size[2] = {};
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string media = readFile(segments[i]).substr(indexOf(segments[i]).front().offset);
        ASSERT_GE(media.size(), 16 * packetSize);
        at[i] = stream.find(media.substr(0, 16 * packetSize));
        ASSERT_NE(at[i], std::string::npos) << segments[i];
        size[i] = media.size();
        EXPECT_EQ(stream.compare(at[i], media.size(), media), 0) << segments[i] << " is not the camera's stream";
    }
    const std::size_t firstEnd = at[0] + size[0];
    EXPECT_LE(at[1], firstEnd) << "a gap of " << at[1] - firstEnd << " bytes between the segments";
    EXPECT_LE(firstEnd - std::min(firstEnd, at[1]), 24 * packetSize)
        << "the segments overlap by more than a key frame's start";
}

}  // namespace
}  // namespace kavra::testing
