// The built server in camera mode on a Raspberry Pi OS without raspivid: the adapter's
// folder on PATH and a fake rpicam-vid that writes a real H.264 stream. Runs inside a
// private network namespace (see support/netns_main.cpp) made to look like a LAN host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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

const std::string cameraFolder = KAVRA_SOURCE_DIR "/camera";
const std::string standInRecorder = KAVRA_SOURCE_DIR "/tests/fixtures/raspivid";

// Writes down its arguments, then becomes the stand-in recorder (a live H.264 stream).
const std::string fakeRpicamVid = "#!/bin/sh\nprintf '%s\\n' \"$@\" >\"$KAVRA_TEST_RECORD\"\nexec " +
                                  standInRecorder + " \"$@\"\n";

class CameraServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { becomePrivateHost("kavrapi", "10.200.0.1"); }

    // The server in camera mode, with a PATH of only the given folder, then the adapter's
    // folder last, as a Pi owner appends it: no raspivid anywhere.
    std::unique_ptr<ServerProcess> start(std::uint16_t port, bool withRpicamVid,
                                         std::map<std::string, std::string> environment = {}) {
        fs::path bin = dir_.path() / ("bin" + std::to_string(port));
        fs::create_directories(bin);
        if (withRpicamVid) writeFile(bin / "rpicam-vid", fakeRpicamVid, fs::perms(0755));
        for (const char* program : {"/usr/bin/gst-launch-1.0", "/usr/bin/awk"}) {
            fs::create_symlink(fs::canonical(program), bin / fs::path(program).filename());
        }
        environment["PATH"] = bin.string() + ":" + cameraFolder;
        environment["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/kavra-test-bus";
        // A board without the hardware encoder: the stand-in encodes in software too.
        environment["KAVRA_RPICAM_ROOT"] = dir_.file("no-encoder");
        environment["KAVRA_TEST_RECORD"] = record();
        return std::make_unique<ServerProcess>(std::vector<std::string>{KAVRA_BINARY, "-port", std::to_string(port)},
                                               environment);
    }

    std::string record() const { return dir_.file("record"); }

    TempDir dir_;
};

TEST_F(CameraServerTest, ServesTheH264OfRpicamVidInMpegTs) {
    auto server = start(23101, true);
    EXPECT_NE(probeServedStream(23101).find("stream|codec_name=h264\nformat|format_name=mpegts"), std::string::npos)
        << server->err();
    EXPECT_NE(server->err().find("New client: 127.0.0.1:"), std::string::npos) << server->err();
    std::istringstream recorded(readFile(record()));
    std::vector<std::string> args;
    for (std::string line; std::getline(recorded, line);) args.push_back(line);
    EXPECT_EQ(args, (std::vector<std::string>{
                        "--profile", "baseline", "--bitrate", "1000000", "--inline", "--fullscreen", "--vflip",
                        "--hflip", "--timeout", "0", "--height", "720", "--width", "1280", "--framerate", "25",
                        "--exposure", "long", "--gain", "8", "--output", "-", "--codec", "libav", "--libav-format",
                        "h264", "--low-latency", "--flush", "--intra", "25"}));
}

// The recorder ending, or never starting because rpicam-apps is missing, ends the server
// as raspivid's ending does.
TEST_F(CameraServerTest, TheRecorderEndingEndsTheServer) {
    struct Case {
        const char* name;
        bool withRpicamVid;
        std::map<std::string, std::string> environment;
    } cases[] = {
        {"rpicam-vid ends after a second of video", true, {{"KAVRA_RASPIVID_SECONDS", "1"}}},
        {"no rpicam-vid nor libcamera-vid", false, {}},
    };
    std::uint16_t port = 23110;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = start(port++, c.withRpicamVid, c.environment);
        Ended ended = server->wait(30s);
        EXPECT_TRUE(ended.exited);
        EXPECT_EQ(ended.status, 1);
        const std::string err = server->err();
        expectLogLine(err, "Failed to read from recorder EOF");
    }
}

}  // namespace
}  // namespace kavra::testing
