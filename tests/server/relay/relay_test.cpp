// The relay recipes of doc/relaying.md against the built server: ffmpeg reads Kavra's stream and
// rewrites it, without re-encoding, as HLS segments that any web server or CDN can serve,
// or pushes it to an SRT or RTSP server (played here by a second ffmpeg listening on
// loopback). ffprobe then reads what came out. Runs inside a private network namespace
// (see support/netns_main.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/server_process.hpp"

namespace kavra::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What a shell command printed on standard output and standard error, and its status.
std::pair<std::string, int> run(const std::string& command) {
    std::string output;
    int status = -1;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        status = ::pclose(pipe);
    }
    return {output, status};
}

std::string probe(const std::string& input) {
    return run("timeout 60 ffprobe -v error -show_entries stream=codec_name:format=format_name -of compact '" +
               input + "'")
        .first;
}

// Whether the first video frame of a file is a key frame, so a player can start there.
bool startsWithKeyFrame(const std::string& file) {
    auto [output, status] = run("ffprobe -v error -select_streams v -read_intervals %+#1 "
                                "-show_entries frame=key_frame -of compact '" + file + "'");
    return status == 0 && output.rfind("frame|key_frame=1", 0) == 0;
}

class RelayTest : public ::testing::Test {
protected:
    // Once for the program: the parameterised suite below derives from this one.
    static void SetUpTestSuite() {
        static const bool once = (becomePrivateHost("kavracam", "10.202.0.1"), true);
        (void)once;
    }

    void SetUp() override {
        server_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{KAVRA_BINARY, "-test", "-port", "12345"},
            std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                               {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kavra-test-bus"}});
        ASSERT_TRUE(server_->waitForErr("Registered via", 30s)) << server_->err();
    }

    std::unique_ptr<ServerProcess> server_;
    TempDir dir_;
};

TEST_F(RelayTest, HlsSegmentsAreH264AndEachAfterTheFirstStartsAtAKeyFrame) {
    const std::string playlist = dir_.file("index.m3u8");
    // The recipe's command, ended after 20 seconds of stream.
    auto [log, status] = run("timeout 90 ffmpeg -nostdin -loglevel error -i tcp://127.0.0.1:12345 -t 20 -c copy "
                             "-f hls -hls_time 2 -hls_list_size 6 -hls_flags delete_segments '" + playlist + "'");
    ASSERT_EQ(status, 0) << log << server_->err();

    const std::string text = readFile(playlist);
    std::vector<std::string> segments;
    std::regex segmentLine(R"(^(index\d+\.ts)$)", std::regex::multiline);
    for (std::sregex_iterator it(text.begin(), text.end(), segmentLine), end; it != end; ++it)
        segments.push_back((*it)[1]);
    ASSERT_GE(segments.size(), 2u) << text;

    EXPECT_NE(probe(playlist).find("stream|codec_name=h264\nformat|format_name=hls"), std::string::npos);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::string segment = dir_.file(segments[i]);
        EXPECT_NE(probe(segment).find("stream|codec_name=h264\nformat|format_name=mpegts"), std::string::npos)
            << segments[i];
        // The relay joins mid-stream, so only its first segment may open before a key frame.
        if (i > 0) {
            EXPECT_TRUE(startsWithKeyFrame(segment)) << segments[i];
        }
    }
}

// A receiving server, played by ffmpeg listening on loopback, that writes what is pushed
// to it into a file; it is started before the push and ends when the push ends.
struct PushCase {
    const char* name;
    const char* listen;  // the receiver's input options and address
    const char* push;    // the recipe's push output, for the same address
};

void PrintTo(const PushCase& c, std::ostream* os) { *os << c.name; }

class PushTest : public RelayTest, public ::testing::WithParamInterface<PushCase> {};

TEST_P(PushTest, ReceiverGetsH264) {
    const std::string received = dir_.file("received.ts");
    ServerProcess receiver({"/bin/sh", "-c",
                            "exec ffmpeg -nostdin -loglevel error -analyzeduration 15M " + std::string(GetParam().listen) +
                                " -c copy -f mpegts '" + received + "'"});
    std::this_thread::sleep_for(1s);  // the receiver opens its port

    // The recipe's command, ended after 20 seconds: time for a key frame of the test picture,
    // which comes every 250 frames, to reach the receiver.
    auto [log, status] = run("timeout 90 ffmpeg -nostdin -loglevel error -analyzeduration 15M "
                             "-i tcp://127.0.0.1:12345 -t 20 -c copy " + std::string(GetParam().push));
    EXPECT_EQ(status, 0) << log;
    // The receiver ends once the pushing side has gone.
    Ended ended = receiver.wait(30s);
    if (!ended.exited) receiver.kill(SIGTERM);
    EXPECT_NE(probe(received).find("stream|codec_name=h264\nformat|format_name=mpegts"), std::string::npos)
        << receiver.err();
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, PushTest,
    ::testing::Values(PushCase{"Srt", "-i 'srt://127.0.0.1:8890?mode=listener'",
                               "-f mpegts 'srt://127.0.0.1:8890?streamid=publish:cam'"},
                      PushCase{"Rtsp", "-rtsp_flags listen -i rtsp://127.0.0.1:8554/cam",
                               "-f rtsp -rtsp_transport tcp rtsp://127.0.0.1:8554/cam"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavra::testing
