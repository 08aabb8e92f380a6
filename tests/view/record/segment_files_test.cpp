// Segment names and index lines: what the recorder writes reads back the same, and what
// it never writes (other files in the folder, damaged lines) is refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "view/record/segment_index.hpp"
#include "view/record/segment_names.hpp"

using namespace kavra::view;
using namespace std::chrono;

namespace {

WallTime utc(sys_days day, milliseconds since) { return WallTime{day.time_since_epoch() + since}; }

TEST(SegmentNames, RoundTrip) {
    const struct {
        const char* id;
        WallTime time;
        const char* stem;
    } cases[] = {
        {"kavra-camhost", utc(2026y / 12 / 17, 21h + 4min + 5s + 123ms), "kavra-camhost_20261217T210405.123Z"},
        {"a", utc(1970y / 1 / 1, 0ms), "a_19700101T000000.000Z"},
        {"cam-2", utc(2024y / 2 / 29, 23h + 59min + 59s + 999ms), "cam-2_20240229T235959.999Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stem);
        EXPECT_EQ(segmentStem(c.id, c.time), c.stem);
        for (const std::string& name : {std::string(c.stem), std::string(c.stem) + ".ts", std::string(c.stem) + ".idx"}) {
            const auto parsed = parseSegmentStem(name);
            ASSERT_TRUE(parsed) << name;
            EXPECT_EQ(parsed->cameraId, c.id);
            EXPECT_EQ(parsed->start, c.time);
        }
    }
}

TEST(SegmentNames, RefusesOtherFiles) {
    for (const char* name : {
             "",
             "cam.ts",                              // no time
             "_20261217T210405.123Z.ts",            // no id
             "Cam_20261217T210405.123Z.ts",         // upper case is no id
             "cam/x_20261217T210405.123Z.ts",       // leaves the folder
             "cam_20261217T210405.123.ts",          // no Z
             "cam_20261217T210405Z.ts",             // no milliseconds
             "cam_20261317T210405.123Z.ts",         // month 13
             "cam_20260230T210405.123Z.ts",         // 30 February
             "cam_20261217T240405.123Z.ts",         // hour 24
             "cam_20261217T216005.123Z.ts",         // minute 60
             "cam_2026121xT210405.123Z.ts",         // not a digit
             "cam_20261217T210405.123Z.idx.part",   // the repair's scratch file
             "cam_20261217T210405.123Z.mp4",        // another file
         }) {
        EXPECT_FALSE(parseSegmentStem(name)) << name;
    }
}

TEST(SegmentIndex, RoundTrip) {
    const std::vector<IndexEntry> entries = {
        {IndexEntry::Kind::keyFrame, 376, WallTime{1'766'005'445'123ms}},
        {IndexEntry::Kind::mark, 18'800, WallTime{1'766'005'446'124ms}},
        {IndexEntry::Kind::keyFrame, 5'000'000'000, WallTime{1'766'005'447'000ms}},  // past 4 GiB
        {IndexEntry::Kind::end, 5'000'000'188, WallTime{1'766'005'447'040ms}},
        {IndexEntry::Kind::mark, 0, WallTime{0ms}},
    };
    std::string text;
    for (const auto& entry : entries) text += indexLine(entry);
    EXPECT_EQ(indexLine(entries[0]), "k 376 1766005445123\n");
    EXPECT_EQ(parseIndex(text), entries);
}

TEST(SegmentIndex, RefusesDamagedLines) {
    const struct {
        std::string text;
        std::optional<std::size_t> lines;  // nullopt: refused
    } cases[] = {
        {"", 0},
        {"k 376 1766005445123\n", 1},
        {"k 376 1766005445123\nm 18800 17660054", 1},  // the last line cut short by a crash
        {"k 376 1766005445123\nx 18800 1766005446124\n", std::nullopt},  // no such kind
        {"k 376\n", std::nullopt},                    // no time
        {"k  376 1766005445123\n", std::nullopt},     // two blanks
        {"k -188 1766005445123\n", std::nullopt},     // negative offset
        {"k 376 1766005445123 9\n", std::nullopt},    // a third number
        {"k 3a6 1766005445123\n", std::nullopt},      // not a number
        {"k 376 99999999999999999999\n", std::nullopt},  // out of range
        {"\n", std::nullopt},
        {std::string(6, '\0') + "\n", std::nullopt},  // a file system's zeros after a crash
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseIndex(c.text);
        ASSERT_EQ(parsed.has_value(), c.lines.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->size(), *c.lines);
        }
    }
}

}  // namespace
