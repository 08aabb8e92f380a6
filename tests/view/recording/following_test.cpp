// recorded.ts from a recent moment follows the recording as it is written, through the
// segment being written and the ones that start after it, at the pace it was recorded;
// it ends once the camera stops and nothing more is written.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/files.hpp"
#include "support/stream_sockets.hpp"
#include "view/record/wall_time.hpp"
#include "view/recording/recorded_files.hpp"
#include "view/recording/recording_rig.hpp"

namespace kavra::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(RecordingFollow, TheRecordedStreamFromAMomentAgoGoesOnUntilTheCameraStops) {
    constexpr std::uint16_t port = 18314;
    PeerLink link;
    RecordingDisk disk;
    Camera camera(link, "CamF", 24314);
    std::string log;
    ASSERT_TRUE(camera.announced(log)) << log;
    auto view = startRecordingView(port, disk.path(), {"-segment", "10s"});
    ASSERT_TRUE(view->waitForErr(foundLine(camera), 10s)) << view->err();
    const fs::path folder = disk.path() / camera.id();
    // Six seconds recorded: the moment five seconds ago is in the recording.
    ASSERT_TRUE(waitFor(
        [&] {
            const auto segments = segmentsIn(folder);
            return !segments.empty() && linesOfKind(indexOf(segments.front()), 'm') >= 6;
        },
        30s))
        << view->err();

    const auto fiveSecondsAgo =
        std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()) - 5s;
    const int fd = connectTo("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /cameras/" + camera.id() + "/recorded.ts?start=" +
                                view::rfc3339(fiveSecondsAgo) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Played for 25 s, across a cut of ten-second segments or two, the camera then stops.
    const Received played = readFor(fd, 25s);
    camera.kill();
    const Received rest = readFor(fd, 20s);
    ::close(fd);
    EXPECT_FALSE(played.closed) << "the recorded stream must go on while the camera is recorded";
    EXPECT_TRUE(rest.closed) << "the recorded stream must end once nothing more is written";

    const std::string bytes = played.bytes + rest.bytes;
    const auto headEnd = bytes.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << bytes.substr(0, 200);
    ASSERT_EQ(bytes.substr(0, bytes.find("\r\n")), "HTTP/1.1 200 OK");
    TempDir scratch;
    const fs::path file = scratch.file("recorded.ts");
    std::ofstream(file, std::ios::binary) << bytes.substr(headEnd + 4);
    EXPECT_EQ(probedFirstFrame(file), "1,I");
    // From the key frame at or before the start, up to ten seconds earlier, to the
    // camera's end: 30 s or more, where a stream that stopped at the request's moment
    // would hold at most 15.
    EXPECT_GE(probedSeconds(file), 25.0);
    EXPECT_GE(segmentsIn(folder).size(), 2u) << "the stream ran across segments";
}

}  // namespace
}  // namespace kavra::testing
