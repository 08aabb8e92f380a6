// kavra-view killed with SIGKILL while it records: what it had received up to a moment
// before is in the segment on disk, and a new run on the same directory leaves that segment
// as it is (at most cut to whole packets) and starts a segment of its own.
//
// What kavra-view received is seen through a plain TCP reader of the same camera beside it:
// the camera sends both connections the same bytes at the same moments, so the reader's
// receive times stand for kavra-view's.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <thread>

#include "support/files.hpp"
#include "view/recording/recorded_files.hpp"
#include "view/recording/recording_rig.hpp"

namespace kavra::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How much later than the reader kavra-view may see the same bytes: the two connections'
// offsets, one loop turn of kavra-view on a busy machine.
constexpr auto connectionsOffset = 300ms;

TEST(RecordingCrash, KillNineKeepsAllButTheLastSecondAndANewRunAddsASegment) {
    PeerLink link;
    RecordingDisk disk;
    Camera camera(link, "CamA", 24221);
    std::string log;
    ASSERT_TRUE(camera.announced(log)) << log;
    // Before kavra-view connects, so that the reader's bytes hold everything it gets.
    StreamTap tap(cameraAddress, camera.port());
    ASSERT_TRUE(tap.connected());
    auto view = startRecordingView(18221, disk.path());
    ASSERT_TRUE(view->waitForErr(foundLine(camera), 10s)) << view->err();
    const fs::path folder = disk.path() / camera.id();
    // Recording for a few seconds: from the first key frame, up to 10 s after connecting.
    ASSERT_TRUE(waitFor(
        [&] { return !segmentsIn(folder).empty() && linesOfKind(indexOf(segmentsIn(folder)[0]), 'm') >= 4; }, 25s))
        << view->err();
    std::this_thread::sleep_for(1500ms);

    const auto killedAt = Steady::now();
    view->kill(SIGKILL);
    // The reader goes on a little, so that it holds what came after the kill too.
    std::this_thread::sleep_for(1s);
    tap.stop();

    const auto segments = segmentsIn(folder);
    ASSERT_EQ(segments.size(), 1u);
    const fs::path segment = segments[0];
    const std::string kept = readFile(segment);
    const std::size_t whole = kept.size() - kept.size() % packetSize;
    ASSERT_GE(whole, 16 * packetSize);

    // The measure: where the segment's last 16 whole packets lie in the reader's bytes gives
    // how far into the camera's stream the disk reaches; the first byte past that is the
    // first one missing, and the reader's receive time of it says how long before the kill
    // it came. Nothing missing that came more than 1 s before the kill (plus the offsets of
    // the two connections) is the promise; the figure is printed.
    const std::string tail = kept.substr(whole - 16 * packetSize, 16 * packetSize);
    const std::string& stream = tap.bytes();
    const std::size_t at = stream.find(tail);
    ASSERT_NE(at, std::string::npos) << "the segment's last packets are not in the camera's stream";
    EXPECT_EQ(stream.find(tail, at + 1), std::string::npos)
        << "the segment's last packets are not unique in the stream";
    const std::size_t reached = at + tail.size();
    Steady::duration lost{};
    std::size_t cameByKill = reached;
    for (const StreamTap::Read& read : tap.reads()) {
        if (read.at <= killedAt) cameByKill = std::max(cameByKill, read.end);
    }
    for (const StreamTap::Read& read : tap.reads()) {
        if (read.end > reached) {
            lost = read.at < killedAt ? killedAt - read.at : Steady::duration{};
            break;
        }
    }
    std::printf(
        "Recovery point: the disk misses the last %lld ms before the kill (%zu bytes on disk; of what "
        "came by the kill, %zu bytes are missing)\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(lost).count()), kept.size(),
        cameByKill - reached);
    EXPECT_LT(lost, 1s + connectionsOffset);
    // Playable as it was left.
    EXPECT_EQ(probedCodec(segment), "h264");
    EXPECT_EQ(probedFirstFrame(segment), "1,I");

    // A new run on the same directory.
    view = startRecordingView(18221, disk.path());
    ASSERT_TRUE(view->waitForErr(foundLine(camera), 10s)) << view->err();
    ASSERT_TRUE(waitFor([&] { return segmentsIn(folder).size() == 2; }, 25s)) << view->err();
    EXPECT_EQ(segmentsIn(folder)[0], segment);
    EXPECT_GT(segmentsIn(folder)[1].filename(), segment.filename());
    const std::string after = readFile(segment);
    EXPECT_TRUE(after == kept || after == kept.substr(0, whole))
        << "the segment left by the kill changed: " << kept.size() << " bytes, now " << after.size();
}

}  // namespace
}  // namespace kavra::testing
