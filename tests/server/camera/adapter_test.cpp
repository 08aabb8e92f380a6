// The recorder adapter (camera/raspivid) run as the server runs raspivid, against fake
// recorders that write down how they were started: which program, with which arguments,
// and in which process (the adapter's own, when it execs).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/server_process.hpp"

namespace kavra::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Words = std::vector<std::string>;

const std::string adapter = KAVRA_SOURCE_DIR "/camera/raspivid";

// The recorder command line of the server, and its translation.
const Words serverLine = {"-pf", "baseline", "-b", "1000000", "-ih", "-f", "-vf", "-hf", "-t", "0", "-h", "720",
                          "-w", "1280", "-fps", "25", "-ex", "night", "-ISO", "800", "-o", "-"};
const Words translatedLine = {"--profile", "baseline", "--bitrate", "1000000", "--inline", "--fullscreen",
                              "--vflip", "--hflip", "--timeout", "0", "--height", "720", "--width", "1280",
                              "--framerate", "25", "--exposure", "long", "--gain", "8", "--output", "-"};
const Words hardwareEncoder = {"--codec", "h264"};
const Words softwareEncoder = {"--codec", "libav", "--libav-format", "h264", "--low-latency"};

Words join(std::initializer_list<Words> parts) {
    Words all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

enum class Board { withEncoder, pi5 };

struct Case {
    const char* name;
    Words args;
    Board board;
    Words recorders;  // the fakes on PATH
    std::string userOptions;
    int status;
    Words ran;  // the program that ran, then its arguments; empty when none did
    std::string error;  // the one line on standard error, if any
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case cases[] = {
    {"server_line", serverLine, Board::withEncoder, {"rpicam-vid", "libcamera-vid"}, "", 0,
     join({{"rpicam-vid"}, translatedLine, hardwareEncoder, {"--flush", "--intra", "25"}}), ""},
    {"server_line_on_a_pi5", serverLine, Board::pi5, {"rpicam-vid"}, "", 0,
     join({{"rpicam-vid"}, translatedLine, softwareEncoder, {"--flush", "--intra", "25"}}), ""},
    {"bullseye_has_libcamera_vid_only", serverLine, Board::withEncoder, {"libcamera-vid"}, "", 0,
     join({{"libcamera-vid"}, translatedLine, hardwareEncoder, {"--flush", "--intra", "25"}}), ""},
    {"user_options_go_last", serverLine, Board::withEncoder, {"rpicam-vid"}, "--awb indoor  --denoise cdn_off", 0,
     join({{"rpicam-vid"}, translatedLine, hardwareEncoder, {"--flush", "--intra", "25"},
           {"--awb", "indoor", "--denoise", "cdn_off"}}), ""},
    // rpicam-vid refuses an option given twice, so the user's replaces the adapter's.
    {"user_options_replace_the_same", serverLine, Board::withEncoder, {"rpicam-vid"},
     "--width 640 --height=480 --intra 50 --nopreview", 0,
     join({{"rpicam-vid", "--profile", "baseline", "--bitrate", "1000000", "--inline", "--fullscreen", "--vflip",
            "--hflip", "--timeout", "0", "--framerate", "25", "--exposure", "long", "--gain", "8", "--output", "-"},
           hardwareEncoder, {"--flush", "--width", "640", "--height=480", "--intra", "50", "--nopreview"}}), ""},
    // Without -fps the key frame period follows rpicam-vid's default of 30 frames a second.
    {"sports_exposure_and_iso_250", {"-ex", "sports", "-ISO", "250"}, Board::pi5, {"rpicam-vid"}, "", 0,
     join({{"rpicam-vid", "--exposure", "sport", "--gain", "2.5"}, softwareEncoder, {"--flush", "--intra", "30"}}),
     ""},
    {"auto_exposure_and_iso_0", {"-ex", "auto", "-ISO", "0"}, Board::pi5, {"rpicam-vid"}, "", 0,
     join({{"rpicam-vid", "--exposure", "normal", "--gain", "0"}, softwareEncoder, {"--flush", "--intra", "30"}}),
     ""},
    {"neither_recorder", serverLine, Board::withEncoder, {}, "", 127, {},
     "raspivid (rpicam-vid adapter): neither rpicam-vid nor libcamera-vid is on PATH; install the package rpicam-apps"},
    {"unknown_option", join({serverLine, {"-rot", "90"}}), Board::withEncoder, {"rpicam-vid"}, "", 2, {},
     "raspivid (rpicam-vid adapter): unknown option \"-rot\""},
    {"rpicam_spelling_is_not_passed_through", {"--width", "640"}, Board::withEncoder, {"rpicam-vid"}, "", 2, {},
     "raspivid (rpicam-vid adapter): unknown option \"--width\""},
    {"exposure_without_equivalent", {"-ex", "fireworks"}, Board::withEncoder, {"rpicam-vid"}, "", 2, {},
     "raspivid (rpicam-vid adapter): cannot translate -ex \"fireworks\""},
    {"iso_not_a_number", {"-ISO", "8OO"}, Board::withEncoder, {"rpicam-vid"}, "", 2, {},
     "raspivid (rpicam-vid adapter): cannot translate -ISO \"8OO\""},
    {"frame_rate_zero", {"-fps", "0"}, Board::withEncoder, {"rpicam-vid"}, "", 2, {},
     "raspivid (rpicam-vid adapter): cannot translate -fps \"0\""},
    {"output_to_a_file", {"-o", "video.h264"}, Board::withEncoder, {"rpicam-vid"}, "", 2, {},
     "raspivid (rpicam-vid adapter): cannot translate -o \"video.h264\""},
    {"profile_unknown", {"-pf", "extended"}, Board::withEncoder, {"rpicam-vid"}, "", 2, {},
     "raspivid (rpicam-vid adapter): cannot translate -pf \"extended\""},
    {"value_missing", join({serverLine, {"-b"}}), Board::withEncoder, {"rpicam-vid"}, "", 2, {},
     "raspivid (rpicam-vid adapter): cannot translate -b \"\""},
};

// Writes down its process id, its name and its arguments, one to a line, and ends.
const std::string fakeRecorder = "#!/bin/sh\nprintf '%s\\n' \"$$\" \"${0##*/}\" \"$@\" >\"$KAVRA_TEST_RECORD\"\n";

// The V4L2 devices of each board as sysfs shows them: the VideoCore's codec on a Pi 4,
// the HEVC decoder and the PiSP back end on a Pi 5.
const std::map<Board, std::map<std::string, std::string>> devices = {
    {Board::withEncoder,
     {{"video10", "bcm2835-codec-decode"}, {"video11", "bcm2835-codec-encode"}, {"video12", "bcm2835-codec-isp"}}},
    {Board::pi5, {{"video19", "rpi-hevc-dec"}, {"video20", "pispbe-input"}}},
};

Words lines(const std::string& text) {
    Words all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
}

class AdapterTest : public ::testing::TestWithParam<Case> {};

TEST_P(AdapterTest, TranslatesAndExecsTheRecorder) {
    const Case& c = GetParam();
    TempDir dir;
    for (const auto& [device, name] : devices.at(c.board)) {
        writeFile(dir.path() / "root/sys/class/video4linux" / device / "name", name + "\n");
    }
    fs::create_directories(dir.path() / "bin");
    for (const auto& recorder : c.recorders) writeFile(dir.path() / "bin" / recorder, fakeRecorder, fs::perms(0755));
    // No other program folder: a recorder installed on this machine must not be found.
    fs::create_directories(dir.path() / "tools");
    fs::create_symlink(fs::canonical("/usr/bin/awk"), dir.path() / "tools/awk");

    const std::string record = dir.file("record");
    ServerProcess run(join({{adapter}, c.args}), {{"PATH", dir.file("bin") + ":" + dir.file("tools")},
                                                  {"KAVRA_RPICAM_ROOT", dir.file("root")},
                                                  {"KAVRA_RPICAM_OPTIONS", c.userOptions},
                                                  {"KAVRA_TEST_RECORD", record}});
    Ended ended = run.wait(10s);
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(ended.status, c.status) << run.err();
    EXPECT_EQ(run.err(), c.error.empty() ? "" : c.error + "\n");
    EXPECT_EQ(run.out(), "");
    if (c.ran.empty()) {
        EXPECT_FALSE(fs::exists(record));
        return;
    }
    Words recorded = lines(readFile(record));
    ASSERT_FALSE(recorded.empty());
    // The recorder replaced the adapter in its process: its pipe and exit are the server's.
    EXPECT_EQ(recorded.front(), std::to_string(run.pid()));
    EXPECT_EQ(Words(recorded.begin() + 1, recorded.end()), c.ran);
}

INSTANTIATE_TEST_SUITE_P(Adapter, AdapterTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavra::testing
