// What a recording kavra-view does with input it should not trust: requests whose times
// are out of range or garbage, whose ids or times carry path characters, whose ranges run
// backwards or past a day; and segments left damaged in its directory before it starts,
// one cut mid-packet and one with garbage in the middle, which the repair at start makes
// whole and whose clips and recorded stream play past the damage.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "view/record/wall_time.hpp"
#include "view/recording/recorded_files.hpp"
#include "view/recording/recording_rig.hpp"

namespace kavra::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using view::WallTime;

WallTime wallTime(std::int64_t milliseconds) { return WallTime{std::chrono::milliseconds(milliseconds)}; }

struct Spans {
    std::vector<std::pair<WallTime, WallTime>> list;
};

// The spans of a /recordings answer's JSON, in order.
Spans spansOf(const std::string& json) {
    Spans spans;
    const std::regex span(R"re(\{"start":"([^"]+)","end":"([^"]+)"\})re");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), span); it != std::sregex_iterator(); ++it) {
        spans.list.emplace_back(*view::parseRfc3339((*it)[1].str()), *view::parseRfc3339((*it)[2].str()));
    }
    return spans;
}

fs::path saved(const TempDir& scratch, const std::string& name, const std::string& bytes) {
    const fs::path file = scratch.file(name);
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
}

TEST(RecordingBadInput, RequestsOutOfRangeOrWithPathCharactersAreRefused) {
    constexpr std::uint16_t port = 18311;
    PeerLink link;
    RecordingDisk disk;
    Camera camera(link, "CamQ", 24311);
    std::string log;
    ASSERT_TRUE(camera.announced(log)) << log;
    auto view = startRecordingView(port, disk.path(), {"-segment", "10s"});
    ASSERT_TRUE(view->waitForErr(foundLine(camera), 10s)) << view->err();
    const fs::path folder = disk.path() / camera.id();
    ASSERT_TRUE(waitFor(
        [&] {
            const auto segments = segmentsIn(folder);
            return !segments.empty() && linesOfKind(indexOf(segments.back()), 'm') >= 2;
        },
        30s))
        << view->err();
    const std::string id = camera.id();
    const std::string base = "/cameras/" + id;
    const HttpAnswer all = httpGet(port, base + "/recordings", 10s);
    ASSERT_EQ(all.status(), "HTTP/1.1 200 OK") << all.head;
    const Spans spans = spansOf(all.body);
    ASSERT_FALSE(spans.list.empty()) << all.body;
    const std::string t1 = view::rfc3339(spans.list.front().first);
    const std::string t2 = view::rfc3339(spans.list.front().first + 1s);

    const std::string badRequest = "HTTP/1.1 400 Bad Request";
    const std::string notFound = "HTTP/1.1 404 Not Found";
    const struct {
        std::string target;
        std::string status;
        std::string says;
    } cases[] = {
        // Times out of range, or no time at all.
        {base + "/recorded.ts?start=1969-12-31T23:59:59Z", badRequest, "start is not a time"},
        {base + "/recorded.ts?start=10000-01-01T00:00:00Z", badRequest, "start is not a time"},
        {base + "/recorded.ts?start=2026-02-30T00:00:00Z", badRequest, "start is not a time"},
        {base + "/recorded.ts?start=2026-12-17T24:00:00Z", badRequest, "start is not a time"},
        {base + "/recorded.ts?start=2026-12-17T21:04:05+24:00", badRequest, "start is not a time"},
        {base + "/recorded.ts?start=2026-12-17T21:04:05.Z", badRequest, "start is not a time"},
        {base + "/recorded.ts?start=", badRequest, "start is not a time"},
        {base + "/recorded.ts?start=%zz", badRequest, "start is not a time"},
        {base + "/recorded.ts?start=%2", badRequest, "start is not a time"},
        {base + "/recordings?from=%zz", badRequest, "from is not a time"},
        {base + "/recordings?to=18446744073709551616", badRequest, "to is not a time"},
        {base + "/recorded.ts?start=9999-12-31T23:59:59.999-23:59", notFound, "Nothing is recorded at"},
        {base + "/recorded.ts?start=2026-12-31T23:59:60Z", notFound, "Nothing is recorded at"},
        // Path characters and NUL in times.
        {base + "/recorded.ts?start=..", badRequest, "start is not a time"},
        {base + "/recorded.ts?start=/etc/passwd", badRequest, "start is not a time"},
        {base + "/clip.ts?start=" + t1 + "%2F..&end=" + t2, badRequest, "start is not a time"},
        {base + "/clip.ts?start=" + t1 + "%00&end=" + t2, badRequest, "start is not a time"},
        {base + "/clip.ts?start=" + t1 + "&end=%00" + t2, badRequest, "end is not a time"},
        // Path characters and NUL in ids: no route, whatever follows.
        {"/cameras/../recordings", notFound, ""},
        {"/cameras/" + id + "/../" + id + "/recordings", notFound, ""},
        {"/cameras/" + id + "%2F..%2F" + id + "/recordings", notFound, ""},
        {"/cameras/" + id + "%00/recordings", notFound, ""},
        {"/cameras/" + id + "/recordings/..", notFound, ""},
        {"/cameras/" + id + "/recorded.ts/%2e%2e?start=" + t1, notFound, ""},
        {"/cameras//recordings", notFound, ""},
        // Ranges backwards, empty or too long.
        {base + "/recordings?from=" + t2 + "&to=" + t1, badRequest, "to must come after from"},
        {base + "/recordings?from=" + t1 + "&to=" + t1, badRequest, "to must come after from"},
        {base + "/recordings?from=2999-01-01T00:00:00Z", badRequest, "to must come after from"},
        {base + "/clip.ts?start=" + t1 + "&end=" + t1, badRequest, "end must come after start"},
        {base + "/clip.ts?start=" + t1 + "&end=" + view::rfc3339(spans.list.front().first + 24h + 1ms), badRequest,
         "at most 24 hours"},
        {base + "/clip.ts?start=1970-01-01T00:00:00Z&end=9999-12-31T23:59:59Z", badRequest, "at most 24 hours"},
        {base + "/clip.ts?start=" + view::rfc3339(spans.list.front().first - 12h) + "&end=" +
             view::rfc3339(spans.list.front().first + 12h),
         notFound, "Nothing is recorded at"},
    };
    for (const auto& c : cases) {
        const HttpAnswer answer = httpGet(port, c.target, 10s);
        EXPECT_EQ(answer.status(), c.status) << c.target << "\n" << answer.head;
        EXPECT_NE(answer.body.find(c.says), std::string::npos) << c.target << ": " << answer.body;
        EXPECT_TRUE(answer.closed) << c.target;
    }

    // The widest range is a list of the same spans, and a clip of a whole day that starts
    // in the recording holds what there is.
    const HttpAnswer widest =
        httpGet(port, base + "/recordings?from=1970-01-01T00:00:00Z&to=9999-12-31T23:59:59Z", 10s);
    ASSERT_EQ(widest.status(), "HTTP/1.1 200 OK") << widest.head;
    ASSERT_FALSE(spansOf(widest.body).list.empty()) << widest.body;
    EXPECT_EQ(spansOf(widest.body).list.front().first, spans.list.front().first) << widest.body;
    const std::string dayLater = view::rfc3339(spans.list.front().first + 24h);
    const HttpAnswer day = httpGet(port, base + "/clip.ts?start=" + t1 + "&end=" + dayLater, 20s);
    ASSERT_EQ(day.status(), "HTTP/1.1 200 OK") << day.head;
    TempDir scratch;
    EXPECT_EQ(probedFirstFrame(saved(scratch, "day.ts", day.body)), "1,I");
    EXPECT_EQ(view->wait(0ms).status, -1) << "kavra-view must still run\n" << view->err();
}

TEST(RecordingBadInput, CorruptedSegmentsAreRepairedAndPlayedPast) {
    constexpr std::uint16_t port = 18312;
    PeerLink link;
    RecordingDisk disk;
    Camera camera(link, "CamR", 24312);
    std::string log;
    ASSERT_TRUE(camera.announced(log)) << log;
    const fs::path folder = disk.path() / camera.id();
    // A first run gives a finished ten-second segment to damage.
    {
        auto first = startRecordingView(port, disk.path(), {"-segment", "10s"});
        ASSERT_TRUE(first->waitForErr(foundLine(camera), 10s)) << first->err();
        ASSERT_TRUE(waitFor([&] { return segmentsIn(folder).size() >= 2; }, 45s)) << first->err();
        first->kill(SIGTERM);
    }
    const fs::path original = segmentsIn(folder).front();
    const std::string bytes = readFile(original);
    ASSERT_GT(bytes.size(), 200u * packetSize);
    const std::int64_t firstTime = *nameTime(original);
    // One key-frame interval or two, as the cut fell.
    const auto originalLines = indexOf(original);
    ASSERT_FALSE(originalLines.empty());
    const auto lasted = std::chrono::milliseconds(originalLines.back().milliseconds - firstTime);
    const auto pathAt = [&](std::int64_t milliseconds) {
        return folder / (camera.id() + "_" + view::basicUtcTime(wallTime(milliseconds)) + ".ts");
    };
    // Copies before it, with no index: one with 40 000 bytes of garbage a third of the
    // way in, off the packets' grid; one cut mid-packet halfway.
    const fs::path garbled = pathAt(firstTime - 60'000);
    const fs::path truncated = pathAt(firstTime - 30'000);
    std::string noise = bytes;
    std::mt19937 random(7);
    const std::size_t from = noise.size() / 3 + 5;
    for (std::size_t i = from; i < from + 40'000; ++i) noise[i] = static_cast<char>(random());
    writeFile(garbled, noise);
    writeFile(truncated, bytes.substr(0, bytes.size() / 2 + 77));

    auto view = startRecordingView(port + 1, disk.path(), {"-segment", "10s"});
    ASSERT_TRUE(view->waitForErr(foundLine(camera), 10s)) << view->err();
    EXPECT_EQ(linesWith(view->err(), "Recording repaired: " + garbled.string() + ": ").size(), 1u) << view->err();
    EXPECT_EQ(linesWith(view->err(), "Recording repaired: " + truncated.string() + ": ").size(), 1u) << view->err();
    EXPECT_EQ(fs::file_size(truncated) % packetSize, 0u);

    const std::string base = "/cameras/" + camera.id();
    const HttpAnswer listed = httpGet(
        port + 1, base + "/recordings?from=" + view::rfc3339(wallTime(firstTime - 120'000)) + "&to=" +
                      view::rfc3339(wallTime(firstTime + 3'600'000)), 10s);
    ASSERT_EQ(listed.status(), "HTTP/1.1 200 OK") << listed.head;
    const Spans spans = spansOf(listed.body);
    ASSERT_GE(spans.list.size(), 3u) << listed.body;
    // Each damaged copy is a span of its own from its name's time, as long as the media
    // it holds: all of it past the garbage, about half of it cut short.
    const auto& [garbledStart, garbledEnd] = spans.list[0];
    const auto& [truncatedStart, truncatedEnd] = spans.list[1];
    EXPECT_EQ(garbledStart, wallTime(firstTime - 60'000)) << listed.body;
    EXPECT_EQ(truncatedStart, wallTime(firstTime - 30'000)) << listed.body;
    EXPECT_GE(garbledEnd - garbledStart, lasted - 2s) << listed.body;
    EXPECT_GE(truncatedEnd - truncatedStart, 1s) << listed.body;
    EXPECT_LE(truncatedEnd - truncatedStart, lasted - 2s) << listed.body;

    TempDir scratch;
    const struct {
        std::string name;
        WallTime start, end;
        double atLeast;  // seconds ffprobe reads
    } clips[] = {
        {"garbled", garbledStart, garbledEnd, std::chrono::duration<double>(lasted).count() - 3.0},
        {"truncated", truncatedStart, truncatedEnd, 1.0},
    };
    for (const auto& clip : clips) {
        const HttpAnswer answer = httpGet(
            port + 1, base + "/clip.ts?start=" + view::rfc3339(clip.start) + "&end=" + view::rfc3339(clip.end), 20s);
        ASSERT_EQ(answer.status(), "HTTP/1.1 200 OK") << clip.name << "\n" << answer.head << answer.body;
        const fs::path file = saved(scratch, clip.name + ".ts", answer.body);
        EXPECT_EQ(probedCodec(file), "h264") << clip.name;
        EXPECT_EQ(probedFirstFrame(file), "1,I") << clip.name;
        EXPECT_GE(probedSeconds(file), clip.atLeast) << clip.name;
    }
    // The recorded stream from the garbled copy's start goes through the garbage, and on
    // into the truncated copy once the garbled one has played (less the few seconds a
    // paced stream runs ahead): the gap between them is not waited out.
    const HttpAnswer recorded =
        httpGet(port + 1, base + "/recorded.ts?start=" + view::rfc3339(garbledStart), lasted + 1s);
    ASSERT_EQ(recorded.status(), "HTTP/1.1 200 OK") << recorded.head;
    const fs::path played = saved(scratch, "recorded.ts", recorded.body);
    EXPECT_EQ(probedFirstFrame(played), "1,I");
    EXPECT_EQ(probedCodec(played), "h264");
    EXPECT_GT(recorded.body.size(), fs::file_size(garbled)) << "the gap after the garbled copy is skipped";
}

}  // namespace
}  // namespace kavra::testing
