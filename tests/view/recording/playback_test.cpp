// Looking back at a recording through kavra-view's routes, with a real camera recorded
// into a tmpfs: the spans' JSON says what the files hold; a clip is H.264 from a key frame
// that covers the asked range and at most a key-frame interval more, with the length it
// announced; recorded.ts plays from the key frame at or before its start; and times that
// do not parse, moments with nothing recorded, clips too long and unknown cameras get
// their errors.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/files.hpp"
#include "support/stream_sockets.hpp"
#include "view/http/query_value.hpp"
#include "view/record/wall_time.hpp"
#include "view/recording/recorded_files.hpp"
#include "view/recording/recording_rig.hpp"

namespace kavra::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using view::WallTime;

constexpr std::uint16_t viewPort = 18301;

struct Response {
    std::string head;
    std::string body;
};

// A GET to kavra-view; what came until it closed, or `timeout`.
Response get(const std::string& target, std::chrono::milliseconds timeout = 20s) {
    const int fd = connectTo("127.0.0.1", viewPort);
    if (fd < 0) return {};
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string bytes = readFor(fd, timeout).bytes;
    ::close(fd);
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return {bytes, {}};
    return {bytes.substr(0, end + 2), bytes.substr(end + 4)};
}

std::string status(const Response& response) { return response.head.substr(0, response.head.find("\r\n")); }

TEST(RecordingPlayback, SpansClipsAndTheRecordedStreamAsTheFilesHoldThem) {
    PeerLink link;
    RecordingDisk disk;
    Camera camera(link, "CamP", 24301);
    std::string log;
    ASSERT_TRUE(camera.announced(log)) << log;
    auto view = startRecordingView(viewPort, disk.path());
    ASSERT_TRUE(view->waitForErr(foundLine(camera), 10s)) << view->err();
    // Three key frames: 20 s of video from the first.
    const fs::path folder = disk.path() / camera.id();
    ASSERT_TRUE(waitFor(
        [&] {
            const auto segments = segmentsIn(folder);
            return !segments.empty() && linesOfKind(indexOf(segments.back()), 'k') >= 3;
        },
        45s))
        << view->err();
    const fs::path segment = segmentsIn(folder).back();
    const std::int64_t first = *nameTime(segment);

    // The span starts at the first key frame and ends no later than the index's last line.
    const Response spans = get("/cameras/" + camera.id() + "/recordings");
    ASSERT_EQ(status(spans), "HTTP/1.1 200 OK") << spans.head;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(spans.body, found,
                                  std::regex(R"re("spans":\[\{"start":"([^"]+)","end":"([^"]+)"\}\])re")))
        << spans.body;
    const WallTime spanStart = *view::parseRfc3339(found[1].str());
    const WallTime spanEnd = *view::parseRfc3339(found[2].str());
    EXPECT_EQ(spanStart.time_since_epoch().count(), first);
    EXPECT_LE(spanEnd.time_since_epoch().count(), indexOf(segment).back().milliseconds) << spans.body;
    EXPECT_GE((spanEnd - spanStart), 17s) << spans.body;  // past the clip below

    // A clip of 5 s from 11.5 s: from the key frame at 10 s to 16.5 s or a little past it.
    const WallTime clipStart = spanStart + 11500ms;
    const WallTime clipEnd = spanStart + 16500ms;
    const Response clip = get("/cameras/" + camera.id() + "/clip.ts?start=" + view::rfc3339(clipStart) +
                              "&end=" + view::rfc3339(clipEnd));
    ASSERT_EQ(status(clip), "HTTP/1.1 200 OK") << clip.head << clip.body;
    EXPECT_NE(clip.head.find("Content-Length: " + std::to_string(clip.body.size()) + "\r\n"), std::string::npos)
        << clip.head;
    EXPECT_NE(clip.head.find("Content-Disposition: attachment; filename=\"" + camera.id() + "_"), std::string::npos)
        << clip.head;
    TempDir scratch;
    const fs::path clipFile = scratch.file("clip.ts");
    std::ofstream(clipFile, std::ios::binary) << clip.body;
    EXPECT_EQ(clip.body.size() % 188, 0u);
    EXPECT_EQ(probedCodec(clipFile), "h264");
    EXPECT_EQ(probedFirstFrame(clipFile), "1,I");
    const double seconds = probedSeconds(clipFile);
    EXPECT_GE(seconds, 5.0 - 0.1) << "the clip must cover the range";
    EXPECT_LE(seconds, 5.0 + 10.0) << "at most a key-frame interval more";

    // The recorded stream from 1 s in starts at the first key frame, and says when that was;
    // paced, it has given a few seconds' worth in two.
    const Response recorded = get("/cameras/" + camera.id() + "/recorded.ts?start=" + view::rfc3339(spanStart + 1s), 2s);
    ASSERT_EQ(status(recorded), "HTTP/1.1 200 OK") << recorded.head;
    EXPECT_NE(recorded.head.find("Recording-Start: " + view::rfc3339(spanStart) + "\r\n"), std::string::npos)
        << recorded.head;
    const fs::path recordedFile = scratch.file("recorded.ts");
    std::ofstream(recordedFile, std::ios::binary) << recorded.body;
    ASSERT_GT(recorded.body.size(), 188u * 100);
    EXPECT_EQ(recorded.body[0], 0x47);
    EXPECT_EQ(probedFirstFrame(recordedFile), "1,I");

    // What is refused, and how.
    const std::string base = "/cameras/" + camera.id();
    const struct {
        std::string target;
        std::string status;
        std::string line;
    } refusals[] = {
        {base + "/clip.ts?start=garbage&end=" + view::rfc3339(clipEnd), "HTTP/1.1 400 Bad Request", "start is not a time"},
        {base + "/clip.ts?start=" + view::rfc3339(clipStart), "HTTP/1.1 400 Bad Request", "end is missing"},
        {base + "/clip.ts?start=" + view::rfc3339(clipEnd) + "&end=" + view::rfc3339(clipStart),
         "HTTP/1.1 400 Bad Request", "end must come after start"},
        {base + "/clip.ts?start=" + view::rfc3339(clipStart) + "&end=" + view::rfc3339(clipStart + 25h),
         "HTTP/1.1 400 Bad Request", "at most 24 hours"},
        {base + "/recorded.ts?start=2020-01-01T00:00:00Z", "HTTP/1.1 404 Not Found", "Nothing is recorded at"},
        {base + "/recorded.ts?start=..%2F..%2Fetc%2Fpasswd", "HTTP/1.1 400 Bad Request", "start is not a time"},
        {base + "/recordings?from=2026-13-01T00:00:00Z", "HTTP/1.1 400 Bad Request", "from is not a time"},
        {"/cameras/nobody/recordings", "HTTP/1.1 404 Not Found", "Nothing is recorded of this camera"},
        {"/cameras/..%2F" + camera.id() + "/recordings", "HTTP/1.1 404 Not Found", ""},
    };
    for (const auto& refusal : refusals) {
        const Response answer = get(refusal.target);
        EXPECT_EQ(status(answer), refusal.status) << refusal.target;
        EXPECT_NE(answer.body.find(refusal.line), std::string::npos) << refusal.target << ": " << answer.body;
    }
}

}  // namespace
}  // namespace kavra::testing
