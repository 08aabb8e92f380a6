// kavra-view -record where it cannot write: a directory on a read-only file system, one
// that does not exist yet, a full disk. Recording pauses with one line while live viewing
// goes on, and resumes by itself once it can write, at a camera's next key frame.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "support/files.hpp"
#include "view/recording/recorded_files.hpp"
#include "view/recording/recording_rig.hpp"

namespace kavra::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Makes the recording directory unwritable, then writable again.
struct Unwritable {
    const char* name;
    std::function<fs::path(RecordingDisk&)> spoil;  // returns the directory to record into
    std::function<void(RecordingDisk&)> mend;
};

void PrintTo(const Unwritable& c, std::ostream* out) { *out << c.name; }

// Each case on its own, so that ctest runs them side by side: a case takes up to two key
// frames of the test pattern, 20 s.
class RecordingPaused : public ::testing::TestWithParam<Unwritable> {};

TEST_P(RecordingPaused, AnUnwritableDirectoryPausesRecordingAndLiveViewingGoesOn) {
    const Unwritable& c = GetParam();
    PeerLink link;
    Camera camera(link, "CamA", 24231);
    std::string log;
    ASSERT_TRUE(camera.announced(log)) << log;
    const std::uint16_t port = 18231;
    RecordingDisk disk;
    const fs::path directory = c.spoil(disk);
    auto view = startRecordingView(port, directory);
    ASSERT_TRUE(view->waitForErr(foundLine(camera), 10s)) << view->err();
    // The first key frame finds it unwritable: up to 10 s after the connection.
    ASSERT_TRUE(view->waitForErr(" Recording paused: ", 20s)) << view->err();
    const std::string live = "http://127.0.0.1:" + std::to_string(port) + "/cameras/" + camera.id() + "/live.ts";
    EXPECT_EQ(probedCodec(live), "h264") << view->err();

    c.mend(disk);
    // At the next key frame after the retry interval: within 10 s, with a margin.
    ASSERT_TRUE(view->waitForErr(" Recording resumed into " + directory.string() + "\n", 15s)) << view->err();
    EXPECT_EQ(linesWith(view->err(), "Recording paused:").size(), 1u) << view->err();
    // One segment, from the resumption on: an attempt that failed leaves nothing behind.
    const fs::path folder = directory / camera.id();
    ASSERT_TRUE(waitFor([&] { return !segmentsIn(folder).empty() && fs::file_size(segmentsIn(folder)[0]) > 0; }, 5s));
    EXPECT_EQ(segmentsIn(folder).size(), 1u);
    EXPECT_EQ(probedFirstFrame(segmentsIn(folder)[0]), "1,I");
}

INSTANTIATE_TEST_SUITE_P(
    Directories, RecordingPaused,
    ::testing::Values(
        Unwritable{"ReadOnlyFileSystem",
                   [](RecordingDisk& disk) {
                       EXPECT_TRUE(disk.setReadOnly(true));
                       return disk.path();
                   },
                   [](RecordingDisk& disk) { EXPECT_TRUE(disk.setReadOnly(false)); }},
        Unwritable{"DirectoryNotMadeYet", [](RecordingDisk& disk) { return disk.path() / "later"; },
                   [](RecordingDisk& disk) { fs::create_directory(disk.path() / "later"); }},
        Unwritable{"FullDisk",
                   [](RecordingDisk& disk) {
                       runCommand("dd if=/dev/zero of='" + (disk.path() / "filler").string() +
                                  "' bs=1M status=none 2>/dev/null");
                       return disk.path();
                   },
                   [](RecordingDisk& disk) { fs::remove(disk.path() / "filler"); }}),
    [](const ::testing::TestParamInfo<Unwritable>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavra::testing
