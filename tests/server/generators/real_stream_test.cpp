// With the real gst-launch-1.0 (and the stand-in recorder in camera mode) the chunks
// joined are an MPEG transport stream carrying H.264, as ffprobe reads it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>

#include "server/generators/sources.hpp"
#include "server/generators/test_support.hpp"

namespace kavra {
namespace {

using testing::Receiver;
using testing::ScopedEnv;
using testing::TempDir;

using SourceFunction = boost::asio::awaitable<void> (*)(ChunkSink&, SourceStats*);

struct RealCase {
    const char* title;
    SourceFunction source;
};

void PrintTo(const RealCase& c, std::ostream* out) { *out << c.title; }

// Returns the command's standard output, or an empty string if it could not be started. The exit
// status is dropped, so callers must judge by the text: an ffprobe that fails without printing
// leaves nothing to find, and the test fails.
std::string runCommand(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

class RealStreamTest : public ::testing::TestWithParam<RealCase> {};

TEST_P(RealStreamTest, FfprobeReadsH264InMpegTs) {
    void (*previous)(int) = std::signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    std::string streamFile = (dir.path() / "stream.ts").string();
    {
        boost::asio::io_context io;
        // The fixtures directory comes first so that its programs win over installed ones of the
        // same name; the system directories supply the rest.
        std::string path = std::string(KAVRA_SOURCE_DIR) + "/tests/fixtures:/usr/bin:/bin";
        ScopedEnv pathEnv("PATH", path.c_str());
        Receiver receiver;
        // Asked after each chunk; the first total of 200000 bytes or more sets done and stops the
        // loop.
        receiver.enough = [](const Receiver& r) { return testing::allText(r).size() >= 200000; };
        boost::asio::co_spawn(io, GetParam().source(receiver, nullptr), boost::asio::detached);
        testing::runUntilReceived(io, receiver, std::chrono::seconds(30));
        // The loop also returns when the 30 seconds run out, so done is what tells a full capture
        // from a timeout.
        ASSERT_TRUE(receiver.done) << testing::allText(receiver).size() << " bytes only";
        for (const Chunk& chunk : receiver.chunks) {
            // A published chunk must carry data and fit one video buffer, so its size lies between
            // 1 and videoBufferBytes.
            EXPECT_GT(chunk->size, 0u);
            EXPECT_LE(chunk->size, videoBufferBytes);
        }
        // Written inside the scope because the receiver, which holds the chunks, ends with it.
        testing::writeFile(streamFile, testing::allText(receiver),
                           std::filesystem::perms(0644));
        // Leaving the scope closes the server's pipe ends, which ends the children.
    }
    std::signal(SIGPIPE, previous);
    // Without wrappers ffprobe prints bare key=value lines, which the two searches below rely on.
    std::string probe = runCommand(
        "ffprobe -v error -show_entries stream=codec_name:format=format_name "
        "-of default=noprint_wrappers=1 " + streamFile);
    EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
    EXPECT_NE(probe.find("format_name=mpegts"), std::string::npos) << probe;
}

const RealCase realCases[] = {
    {"camera_with_stand_in_recorder", raspiCameraReader},
    {"test_pattern", testStream},
};

INSTANTIATE_TEST_SUITE_P(Sources, RealStreamTest, ::testing::ValuesIn(realCases),
                         [](const ::testing::TestParamInfo<RealCase>& info) {
                             // Titles serve as test names unchanged, so they must be unique and
                             // use letters, digits and underscores.
                             return std::string(info.param.title);
                         });

}  // namespace
}  // namespace kavra
