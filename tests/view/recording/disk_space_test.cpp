// What kavra-view keeps on a real, small disk (a tmpfs of the test's mount namespace):
// while the recording and a file of someone else's take the free space under the floor,
// the oldest segments go and the one being written stays; when nothing more can go,
// recording pauses with one line and resumes once the file is gone, while a live viewer of
// the same camera goes on without a gap. And an age limit deletes segments that ended
// before it, at start and at a later round.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "support/files.hpp"
#include "view/record/wall_time.hpp"
#include "view/recording/recorded_files.hpp"
#include "view/recording/recording_rig.hpp"

namespace kavra::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::uint64_t freeBytes(const fs::path& path) {
    struct statvfs figures {};
    if (::statvfs(path.c_str(), &figures) != 0) return 0;
    return static_cast<std::uint64_t>(figures.f_bavail) * figures.f_frsize;
}

// A file of `bytes` bytes, someone else's use of the disk.
void fill(const fs::path& file, std::uint64_t bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const std::string block(1 << 20, 'x');
    while (bytes > 0) {
        const std::uint64_t n = std::min<std::uint64_t>(bytes, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        bytes -= n;
    }
}

// The longest time between two reads of `tap`.
Steady::duration longestGap(const StreamTap& tap) {
    Steady::duration longest{};
    const auto& reads = tap.reads();
    for (std::size_t i = 1; i < reads.size(); ++i) longest = std::max(longest, reads[i].at - reads[i - 1].at);
    return longest;
}

TEST(RecordingDiskSpace, OldestGoThenRecordingPausesAndResumesWhileLiveGoesOn) {
    constexpr std::uint16_t port = 18321;
    constexpr std::uint64_t floor = 24 << 20;
    PeerLink link;
    RecordingDisk disk(48);
    Camera camera(link, "CamS", 24321);
    std::string log;
    ASSERT_TRUE(camera.announced(log)) << log;
    auto view = startRecordingView(port, disk.path(), {"-segment", "5s", "-keep-free", "24M"});
    ASSERT_TRUE(view->waitForErr(foundLine(camera), 10s)) << view->err();
    StreamTap viewer("127.0.0.1", port,
                     "GET /cameras/" + camera.id() + "/live.ts HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(viewer.connected());
    const fs::path folder = disk.path() / camera.id();
    ASSERT_TRUE(waitFor([&] { return segmentsIn(folder).size() >= 3; }, 45s)) << view->err();
    const fs::path oldest = segmentsIn(folder).front();
    const std::uint64_t segmentBytes = fs::file_size(oldest);

    // Short of the floor by half a segment: the oldest goes at the next round. Up to 10 s
    // of recording (a round's time) comes on top before that round, so two finished
    // segments are there to cover it, and none needs to pause.
    const fs::path mine = disk.path() / "someone-else";
    fill(mine, freeBytes(disk.path()) - floor + segmentBytes / 2);
    ASSERT_TRUE(waitFor([&] { return !fs::exists(oldest); }, 15s)) << view->err();
    const auto left = segmentsIn(folder);
    ASSERT_FALSE(left.empty()) << "the segment being written stays";
    EXPECT_EQ(linesOfKind(indexOf(left.back()), 'e'), 0u) << "the segment being written stays";
    EXPECT_TRUE(linesWith(view->err(), "Recording paused").empty()) << view->err();

    // Short by more than all the recordings hold: recording pauses, once.
    const fs::path more = disk.path() / "someone-else-too";
    fill(more, freeBytes(disk.path()) - floor / 2);
    ASSERT_TRUE(view->waitForErr("MiB, and no more recordings can go", 15s)) << view->err();
    std::this_thread::sleep_for(12s);  // another round
    EXPECT_EQ(linesWith(view->err(), "Recording paused").size(), 1u) << view->err();

    fs::remove(mine);
    fs::remove(more);
    ASSERT_TRUE(view->waitForErr("Recording resumed into " + disk.path().string(), 30s)) << view->err();
    EXPECT_EQ(linesWith(view->err(), "Recording paused").size(), 1u) << view->err();
    ASSERT_TRUE(waitFor([&] { return !segmentsIn(folder).empty(); }, 5s));
    EXPECT_EQ(probedCodec(segmentsIn(folder).back()), "h264");

    viewer.stop();
    ASSERT_FALSE(viewer.reads().empty());
    EXPECT_GE(viewer.reads().back().at - viewer.reads().front().at, 40s);
    EXPECT_LT(longestGap(viewer), 2s) << "the live viewer must not wait on recording";
}

// A segment of null packets with its index, ended `endedAgo` before now, as a run of a
// while ago left it.
fs::path oldSegment(const fs::path& folder, const std::string& cameraId, std::chrono::milliseconds endedAgo) {
    const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    const view::WallTime end = now - endedAgo;
    const view::WallTime start = end - 10s;
    const fs::path media = folder / (cameraId + "_" + view::basicUtcTime(start) + ".ts");
    std::string packet(packetSize, '\xff');
    packet[0] = 0x47;
    packet[1] = 0x1f;
    packet[3] = 0x10;
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes += packet;
    writeFile(media, bytes);
    const auto ms = [](view::WallTime t) { return std::to_string(t.time_since_epoch().count()); };
    writeFile(fs::path(media).replace_extension(".idx"),
              "k 0 " + ms(start) + "\nm 9400 " + ms(start + 5s) + "\ne 18800 " + ms(end) + "\n");
    return media;
}

TEST(RecordingDiskSpace, AnAgeLimitDeletesWhatEndedBeforeIt) {
    constexpr std::uint16_t port = 18322;
    PeerLink link;
    RecordingDisk disk;
    Camera camera(link, "CamK", 24322);
    std::string log;
    ASSERT_TRUE(camera.announced(log)) << log;
    const fs::path folder = disk.path() / camera.id();
    const fs::path longAgo = oldSegment(folder, camera.id(), 3min);
    const fs::path lately = oldSegment(folder, camera.id(), 45s);

    auto view = startRecordingView(port, disk.path(), {"-segment", "5s", "-keep", "1m"});
    ASSERT_TRUE(view->waitForErr(foundLine(camera), 10s)) << view->err();
    EXPECT_FALSE(fs::exists(longAgo)) << "ended before the limit: gone at start";
    EXPECT_FALSE(fs::exists(fs::path(longAgo).replace_extension(".idx")));
    EXPECT_TRUE(fs::exists(lately)) << "ended within the limit: kept";
    ASSERT_TRUE(waitFor([&] { return segmentsIn(folder).size() >= 3; }, 30s)) << view->err();
    const fs::path own = segmentsIn(folder)[1];  // this run's first, finished

    // A round or two on, the other has ended before the limit, while this run's own
    // segments have not.
    ASSERT_TRUE(waitFor([&] { return !fs::exists(lately); }, 30s)) << view->err();
    EXPECT_TRUE(fs::exists(own)) << "this run's first segment ended within the limit";
}

}  // namespace
}  // namespace kavra::testing
