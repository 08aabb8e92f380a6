// What recording keeps: segments go oldest first, for age and for space, never the one
// being written; a disk that cannot be freed pauses recording until space returns. Real
// files in a scratch directory, known to retention through the catalogue; the file
// system's free space is the test's, so that a round sees exactly what the deletions freed.
#include "view/record/retention.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "support/files.hpp"

namespace kavra::view {
namespace {

using namespace std::chrono;
using kavra::testing::TempDir;

const WallTime t0{sys_days{2026y / 12 / 17}.time_since_epoch() + hours{21}};

class RetentionTest : public ::testing::Test {
protected:
    // A finished segment of `bytes` bytes whose index ends it at `end`; its stem.
    std::string segment(const std::string& camera, WallTime start, std::size_t bytes, WallTime end) {
        std::filesystem::create_directories(dir.path() / camera);
        const std::string stem = dir.file(camera + "/" + segmentStem(camera, start));
        std::ofstream(stem + ".ts") << std::string(bytes, 'G');
        std::ofstream(stem + ".idx") << indexLine({IndexEntry::Kind::keyFrame, 0, start})
                                     << indexLine({IndexEntry::Kind::end, bytes, end});
        return stem;
    }

    // The segment `files` opened, as the catalogue hears of it from a recorder.
    std::string writing(const std::string& camera, const std::optional<SegmentFiles>& files) {
        catalogue.segmentStarted(camera, files->path);
        return files->path.substr(0, files->path.size() - 3);
    }

    static bool exists(const std::string& stem) {
        return std::filesystem::exists(stem + ".ts") || std::filesystem::exists(stem + ".idx");
    }

    // Free space: what the test says is free beside the segments, plus whatever they no
    // longer take.
    Retention::SpaceOf space() {
        return [this](const std::string&) -> std::optional<FileSystemSpace> {
            std::uint64_t taken = 0;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
                if (entry.is_regular_file()) taken += entry.file_size();
            }
            return FileSystemSpace{capacity - taken, capacity};
        };
    }

    TempDir dir;
    RecordingClock clock;
    boost::asio::io_context loop;
    RecordingStore store{dir.path().string(), clock, loop.get_executor()};
    RecordingCatalogue catalogue{dir.path().string()};
    std::uint64_t capacity = 10000;
};

TEST_F(RetentionTest, AgeTakesWhatEndedBeforeTheCutoffNeverTheSegmentBeingWritten) {
    // Camera a: three finished segments a minute apart; camera b: one old segment, still
    // being written (a camera that has streamed for hours in one segment cannot be).
    const std::string a1 = segment("a", t0, 10, t0 + 60s);
    const std::string a2 = segment("a", t0 + 60s, 10, t0 + 120s);
    const std::string a3 = segment("a", t0 + 120s, 10, t0 + 180s);
    catalogue.load();
    const std::optional<SegmentFiles> b = store.openSegment("b", t0);
    ASSERT_TRUE(b.has_value());
    const std::string b1 = writing("b", b);

    Retention retention(store, catalogue, {minutes{2}, FreeSpaceFloor{0, {}}}, space());
    // Cutoff t0+130s: a1 ended at t0+60s, a2 at t0+120s, a3 at t0+180s.
    retention.round(t0 + 250s);
    EXPECT_FALSE(exists(a1));
    EXPECT_FALSE(exists(a2));
    EXPECT_TRUE(exists(a3));
    EXPECT_TRUE(exists(b1));
    // What went is out of the catalogue too.
    ASSERT_EQ(catalogue.segments("a").size(), 1u);
    EXPECT_EQ(catalogue.segments("a")[0].path, a3 + ".ts");

    // The next round, once a3 has aged too.
    retention.round(t0 + 300s);
    EXPECT_TRUE(exists(a3));
    retention.round(t0 + 310s);
    EXPECT_FALSE(exists(a3));
    EXPECT_TRUE(exists(b1));
}

TEST_F(RetentionTest, SpaceTakesTheOldestOfAnyCameraUntilTheFloorAndPausesWhenNothingIsLeft) {
    const std::string a1 = segment("a", t0, 1000, t0 + 60s);
    const std::string b1 = segment("b", t0 + 30s, 1000, t0 + 90s);
    const std::string a2 = segment("a", t0 + 60s, 1000, t0 + 120s);
    const std::string b2 = segment("b", t0 + 90s, 1000, t0 + 150s);
    catalogue.load();
    const std::optional<SegmentFiles> current = store.openSegment("a", t0 + 120s);
    ASSERT_TRUE(current.has_value());
    writing("a", current);
    ASSERT_EQ(::write(current->media.get(), std::string(2000, 'G').data(), 2000), 2000);

    // Segments take about 6000 of 10000; a floor of 5500 takes the two oldest.
    Retention retention(store, catalogue, {nanoseconds{0}, FreeSpaceFloor{5500, {}}}, space());
    retention.round(t0 + 200s);
    EXPECT_FALSE(exists(a1));
    EXPECT_FALSE(exists(b1));
    EXPECT_TRUE(exists(a2));
    EXPECT_TRUE(exists(b2));
    EXPECT_FALSE(store.paused());

    // Someone else fills the disk: everything finished goes, the segment being written
    // stays, and recording pauses.
    capacity = 7000;
    retention.round(t0 + 210s);
    EXPECT_FALSE(exists(a2));
    EXPECT_FALSE(exists(b2));
    EXPECT_TRUE(std::filesystem::exists(current->path));
    EXPECT_TRUE(store.paused());
    EXPECT_TRUE(store.shortOfSpace());
    EXPECT_FALSE(store.mayStart(clock.steadyNow() + 1h));

    // Space returns: segments may start again, and the next one opened says so.
    capacity = 100000;
    retention.round(t0 + 220s);
    EXPECT_FALSE(store.shortOfSpace());
    EXPECT_TRUE(store.mayStart(clock.steadyNow()));
    ASSERT_TRUE(store.openSegment("b", t0 + 220s).has_value());
    EXPECT_FALSE(store.paused());
}

TEST(RetentionFiles, OnlyACamerasOwnSegmentsInItsOwnFolderAreListed) {
    TempDir dir;
    const std::string stem = segmentStem("cam", t0);
    for (const std::string& name : std::vector<std::string>{"cam/" + stem + ".ts", "cam/" + stem + ".idx", "cam/notes.txt",
                                    "cam/other_20261217T210000.000Z.ts", "cam/" + stem + ".ts.part", "stray.ts"}) {
        std::filesystem::create_directories(std::filesystem::path(dir.file(name)).parent_path());
        std::ofstream(dir.file(name)) << "x";
    }
    const std::vector<SegmentOnDisk> found = segmentsOnDisk(dir.path().string());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].mediaPath, dir.file("cam/" + stem + ".ts"));
    EXPECT_EQ(found[0].start, t0);
}

TEST(FreeSpaceFloors, DefaultIsFivePercentOrOneGibibyteWhicheverIsLarger) {
    const FreeSpaceFloor fallback;
    EXPECT_EQ(fallback.of(4ULL << 30), 1ULL << 30);
    EXPECT_EQ(fallback.of(100ULL << 30), 5ULL << 30);
}

}  // namespace
}  // namespace kavra::view
