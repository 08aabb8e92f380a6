// The whole of kavra-view recording while its wall clock steps an hour forward and back,
// as a Pi's does when NTP first syncs or is set by hand: libfaketime moves the clock that
// kavra-view reads (the monotonic one stays), through a file the test rewrites. Each step
// is one log line and ends the segment; the next starts at the new time, and the spans
// listed never overlap or run backwards.
#include <gtest/gtest.h>

#include <cstdlib>

#include <regex>

#include "support/files.hpp"
#include "view/record/wall_time.hpp"
#include "view/recording/recorded_files.hpp"
#include "view/recording/recording_rig.hpp"

namespace kavra::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t hour = 3'600'000;

// Debian's libfaketime (package faketime), in the multiarch folder of this machine's.
fs::path libfaketime() {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/usr/lib", error)) {
        const fs::path library = entry.path() / "faketime" / "libfaketimeMT.so.1";
        if (fs::exists(library)) return library;
    }
    return {};
}

TEST(RecordingWallClock, StepsEitherWayCutSegmentsAndSpansNeverRunBackwards) {
    constexpr std::uint16_t port = 18331;
    PeerLink link;
    RecordingDisk disk;
    TempDir scratch;
    const fs::path offset = scratch.file("offset");
    writeFile(offset, "+0\n");
    const fs::path faketime = libfaketime();
    ASSERT_FALSE(faketime.empty()) << "libfaketime is missing: install the package faketime";
    Camera camera(link, "CamW", 24331);
    std::string log;
    ASSERT_TRUE(camera.announced(log)) << log;
    // In a build with AddressSanitizer its runtime wants to be the first library loaded,
    // and libfaketime is: the check of that order is for libraries that replace malloc,
    // which libfaketime does not.
    const char* asanOptions = std::getenv("ASAN_OPTIONS");
    const std::string sanitizer = (asanOptions ? std::string(asanOptions) + ":" : "") + "verify_asan_link_order=0";
    auto view = startRecordingView(port, disk.path(), {},
                                   {{"LD_PRELOAD", faketime.string()},
                                    {"FAKETIME_TIMESTAMP_FILE", offset.string()},
                                    {"FAKETIME_NO_CACHE", "1"},
                                    {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                                    {"ASAN_OPTIONS", sanitizer}});
    ASSERT_TRUE(view->waitForErr(foundLine(camera), 10s)) << view->err();
    const fs::path folder = disk.path() / camera.id();
    ASSERT_TRUE(waitFor(
        [&] {
            const auto segments = segmentsIn(folder);
            return !segments.empty() && linesOfKind(indexOf(segments.front()), 'm') >= 2;
        },
        30s))
        << view->err();
    const fs::path before = segmentsIn(folder).front();
    const std::int64_t beforeTime = *nameTime(before);

    // An hour forward: the segment ends, and the next starts an hour on, at a key frame.
    writeFile(offset, "+3600\n");
    ASSERT_TRUE(view->waitForErr("Wall clock stepped by ", 10s)) << view->err();
    ASSERT_TRUE(waitFor([&] { return *nameTime(segmentsIn(folder).back()) >= beforeTime + hour; }, 25s))
        << view->err();
    const fs::path ahead = segmentsIn(folder).back();
    ASSERT_TRUE(waitFor([&] { return linesOfKind(indexOf(ahead), 'm') >= 2; }, 10s));

    // And back: the next segment sorts before the one an hour on.
    writeFile(offset, "+0\n");
    ASSERT_TRUE(view->waitForErr("Wall clock stepped by ", 10s, 2)) << view->err();
    ASSERT_TRUE(waitFor([&] { return segmentsIn(folder).size() >= 3; }, 25s)) << view->err();
    ASSERT_TRUE(waitFor([&] { return linesOfKind(indexOf(segmentsIn(folder)[1]), 'm') >= 2; }, 10s));

    const auto steps = linesWith(view->err(), "Wall clock stepped by ");
    ASSERT_EQ(steps.size(), 2u) << view->err();
    const std::int64_t forward = std::stoll(steps[0].substr(steps[0].find(" by ") + 4));
    const std::int64_t back = std::stoll(steps[1].substr(steps[1].find(" by ") + 4));
    EXPECT_NEAR(forward, hour, 1000) << steps[0];
    EXPECT_NEAR(back, -hour, 1000) << steps[1];
    const auto segments = segmentsIn(folder);
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments.front(), before);
    EXPECT_EQ(segments.back(), ahead);
    EXPECT_EQ(linesOfKind(indexOf(before), 'e'), 1u) << "a step ends the segment";
    EXPECT_EQ(linesOfKind(indexOf(ahead), 'e'), 1u) << "a step ends the segment";
    EXPECT_LT(*nameTime(segments[1]), beforeTime + hour);
    EXPECT_GT(*nameTime(segments[1]), indexOf(before).back().milliseconds);

    const auto at = [](std::int64_t milliseconds) {
        return view::rfc3339(view::WallTime{std::chrono::milliseconds(milliseconds)});
    };
    const std::string window = "?from=" + at(beforeTime - hour) + "&to=" + at(beforeTime + 3 * hour);
    const HttpAnswer listed = httpGet(port, "/cameras/" + camera.id() + "/recordings" + window, 10s);
    ASSERT_EQ(listed.status(), "HTTP/1.1 200 OK") << listed.head;
    std::vector<std::pair<view::WallTime, view::WallTime>> spans;
    const std::regex span(R"re(\{"start":"([^"]+)","end":"([^"]+)"\})re");
    for (auto it = std::sregex_iterator(listed.body.begin(), listed.body.end(), span); it != std::sregex_iterator();
         ++it) {
        spans.emplace_back(*view::parseRfc3339((*it)[1].str()), *view::parseRfc3339((*it)[2].str()));
    }
    ASSERT_GE(spans.size(), 2u) << listed.body;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        EXPECT_LT(spans[i].first, spans[i].second) << listed.body;
        if (i > 0) {
            EXPECT_LT(spans[i - 1].second, spans[i].first) << listed.body;
        }
    }
}

}  // namespace
}  // namespace kavra::testing
