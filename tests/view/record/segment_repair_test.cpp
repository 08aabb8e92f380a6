// The repair at start on segments built from a real stream the way a crash, a full disk
// or a bad disk leave them: the media is only ever cut to whole packets, and the index
// ends up naming every key frame where ffprobe finds it, at the stream's own pace.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/files.hpp"
#include "support/stderr_capture.hpp"
#include "view/record/recorded_stream.hpp"
#include "view/record/segment_index.hpp"
#include "view/record/segment_repair.hpp"
#include "view/stream/stream_test_support.hpp"

using namespace kavra::view;
using namespace kavra::view::testing;
using kavra::testing::readFile;
using std::chrono::milliseconds;

namespace {

// Length of an MPEG-TS packet. A file whose size is not a multiple of it ends in a partial packet,
// which the repair cuts off.
constexpr std::size_t packet = 188;
using Kind = IndexEntry::Kind;

// The stream is shared by the whole test program and const, so tests damage copies of it; the
// directory is new for each test.
class SegmentRepair : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed assertion here keeps the test body from running, where substr and keyFrames[3]
        // would go out of range on an empty stream.
        ASSERT_FALSE(stream.bytes.empty()) << "gst-launch-1.0 made no stream";
        ASSERT_EQ(stream.keyFrames.size(), 4u);
    }

    // Camera and start are fixed, so a second call in one test would write to the same path. With
    // nullopt the segment has no .idx.
    std::string segment(const std::string& media, const std::optional<std::string>& index) {
        return writeSegment(dir.path().string(), "cam", named, media, index);
    }

    // An index that parseIndex refuses comes back empty, so the size assertions in the tests fail
    // and print the text.
    std::vector<IndexEntry> indexOf(const std::string& path) {
        return parseIndex(readFile(indexPathOf(path))).value_or(std::vector<IndexEntry>{});
    }

    // Key frame `i`'s time when key frame `from` came at `time`.
    WallTime keyFrameTime(std::size_t i, std::size_t from, WallTime time) const {
        // 90 ticks of the 90 kHz clock make a millisecond: key frames 90000 ticks apart are 1000
        // ms apart.
        return time + milliseconds{(stream.keyFramePts[i] - stream.keyFramePts[from]) / 90};
    }

    const RecordedStream& stream = recordedStream();
    kavra::testing::TempDir dir;
    // The start in the file's name, from which the repair counts when no index line gives it a
    // time.
    const WallTime named = at("20261217T210405.123Z");
};

TEST_F(SegmentRepair, CrashLeftNoIndexAndHalfAPacket) {
    // Key frame offsets are packet starts, so exactly the last 100 bytes are a partial packet.
    const std::size_t cut = stream.keyFrames[3] + 10 * packet + 100;
    const std::string path = segment(stream.bytes.substr(0, cut), std::nullopt);

    const std::string what = repairSegment(path, named);

    EXPECT_NE(what.find("cut 100 bytes"), std::string::npos) << what;
    EXPECT_EQ(readFile(path), stream.bytes.substr(0, cut - 100));
    const auto index = indexOf(path);
    // Four key frames and the end line.
    ASSERT_EQ(index.size(), 5u) << readFile(indexPathOf(path));
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(index[i], (IndexEntry{Kind::keyFrame, stream.keyFrames[i], keyFrameTime(i, 0, named)})) << i;
    }
    EXPECT_EQ(index[4].kind, Kind::end);
    EXPECT_EQ(index[4].offset, cut - 100);
    // Ten packets follow the last key frame, far less than the second between key frames; the end
    // may share that frame's time but not precede it.
    EXPECT_GE(index[4].time, index[3].time);
    EXPECT_LT(index[4].time, index[3].time + milliseconds{1000});
    const Decoded decoded = decodeFrames(path);
    ASSERT_FALSE(decoded.frames.empty());
    EXPECT_EQ(decoded.frames.front().substr(0, 3), "1,I");
}

TEST_F(SegmentRepair, IndexCutShortKeepsItsGoodLines) {
    // The mark lies before the second key frame, so the repair has to find the second and third
    // itself.
    const std::size_t mark = stream.keyFrames[0] + 100 * packet;
    ASSERT_LT(mark, stream.keyFrames[1]);
    const std::string kept = indexLine({Kind::keyFrame, stream.keyFrames[0], named}) +
                             indexLine({Kind::mark, mark, named + milliseconds{400}});
    const std::size_t cut = stream.keyFrames[2] + 5 * packet + 50;
    // "m 37" has no newline, which parseIndex takes as a line cut short: it drops that line and
    // still accepts the two before it.
    const std::string path = segment(stream.bytes.substr(0, cut), kept + "m 37");

    repairSegment(path, named);

    const std::string text = readFile(indexPathOf(path));
    EXPECT_EQ(text.substr(0, kept.size()), kept);
    const auto index = indexOf(path);
    // The two kept lines, the two key frames found after the mark, and the end.
    ASSERT_EQ(index.size(), 5u) << text;
    EXPECT_EQ(index[2].kind, Kind::keyFrame);
    EXPECT_EQ(index[2].offset, stream.keyFrames[1]);
    // Counted from the mark's time at the first frame after it: less than a second on.
    EXPECT_GT(index[2].time, named + milliseconds{400});
    EXPECT_LE(index[2].time, named + milliseconds{1400});
    // Counted from the key frame just found, not from the name: later times follow the stream's
    // PTS from there.
    EXPECT_EQ(index[3], (IndexEntry{Kind::keyFrame, stream.keyFrames[2], keyFrameTime(2, 1, index[2].time)}));
    EXPECT_EQ(index[4].kind, Kind::end);
    EXPECT_EQ(index[4].offset, cut - 50);
}

TEST_F(SegmentRepair, GarbageInTheMiddleCostsOnlyItsBytes) {
    // Bytes that are no packets, 0x47 among them, inside a packet after the second key frame.
    std::string garbage;
    // 0x47, the sync byte, falls at 71, 327, 583 and 839. These are 256 apart, not 188, so they
    // never line up as packets.
    for (int i = 0; i < 1000; ++i) garbage += static_cast<char>(i % 256);
    const std::size_t at = stream.keyFrames[1] + 20 * packet + 77;
    std::string media = stream.bytes;
    media.insert(at, garbage);
    const std::string path = segment(media, std::nullopt);

    const std::string what = repairSegment(path, named);

    EXPECT_NE(what.find("cut 60 bytes"), std::string::npos) << what;  // 1000 = 5 packets and 60
    const auto index = indexOf(path);
    ASSERT_EQ(index.size(), 5u) << readFile(indexPathOf(path));
    for (std::size_t i = 0; i < 4; ++i) {
        // The garbage stays in the file, so the two key frames after it move 1000 bytes on and off
        // the multiples of 188. Their times don't move, as they come from PTS.
        const std::size_t offset = stream.keyFrames[i] + (i >= 2 ? garbage.size() : 0);
        EXPECT_EQ(index[i], (IndexEntry{Kind::keyFrame, offset, keyFrameTime(i, 0, named)})) << i;
    }
    // The 60 bytes come off the end of the file, not out of the garbage.
    EXPECT_EQ(index[4].offset, media.size() - 60);
}

TEST_F(SegmentRepair, IndexNamingBytesPastTheFile) {
    const std::size_t mark = stream.keyFrames[0] + 100 * packet;
    const std::string kept = indexLine({Kind::keyFrame, stream.keyFrames[0], named}) +
                             indexLine({Kind::mark, mark, named + milliseconds{400}});
    // Both extra lines are well formed, so parsing accepts them; their offsets have to be held
    // against the file's size.
    const std::string path = segment(stream.bytes, kept + "k 99999999 1766005446000\ne 99999999 1766005447000\n");

    const std::string what = repairSegment(path, named);

    EXPECT_EQ(what.find("cut"), std::string::npos) << what;
    EXPECT_EQ(readFile(path), stream.bytes);
    const auto index = indexOf(path);
    // The kept key frame and mark, three key frames found, and the end. The mark takes index 1,
    // hence the i + 1 below.
    ASSERT_EQ(index.size(), 6u) << readFile(indexPathOf(path));
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(index[i + 1].kind, Kind::keyFrame);
        EXPECT_EQ(index[i + 1].offset, stream.keyFrames[i]);
    }
    EXPECT_EQ(index[5].kind, Kind::end);
    EXPECT_EQ(index[5].offset, stream.bytes.size());
}

TEST_F(SegmentRepair, WholeSegmentsAreLeftAlone) {
    const std::size_t size = stream.bytes.size();
    const std::string first = indexLine({Kind::keyFrame, stream.keyFrames[0], named});
    // The first case's mark is half the size rounded down to a packet: a size of 1000 would give
    // 500, then 376. The second case has no end line, and the repair must not add one.
    const struct {
        const char* what;
        std::string index;
    } cases[] = {
        {"ended", first + indexLine({Kind::mark, size / 2 / packet * packet, named + milliseconds{2000}}) +
                      indexLine({Kind::end, size, named + milliseconds{4000}})},
        // Killed just after a mark that took in every byte: nothing past it to find.
        {"marked to its end", first + indexLine({Kind::mark, size, named + milliseconds{4000}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both cases use the same camera and start, so in a shared directory the second would
        // overwrite the first.
        kavra::testing::TempDir own;
        const std::string path = writeSegment(own.path().string(), "cam", named, stream.bytes, c.index);
        // An empty report means nothing was changed; the two reads below hold it to that.
        EXPECT_EQ(repairSegment(path, named), "");
        EXPECT_EQ(readFile(path), stream.bytes);
        EXPECT_EQ(readFile(indexPathOf(path)), c.index);
    }
}

TEST_F(SegmentRepair, OneLogLinePerRepairedSegmentOfEveryCamera) {
    const std::string root = dir.path().string();
    const std::string whole = indexLine({Kind::keyFrame, stream.keyFrames[0], named}) +
                              indexLine({Kind::end, stream.bytes.size(), named + milliseconds{4000}});
    const std::string good = writeSegment(root, "cam-a", named, stream.bytes, whole);
    // A minute later than the good segment, since the same start in the same folder would give the
    // same file name.
    const std::string crashed = writeSegment(root, "cam-a", named + milliseconds{60000},
                                             stream.bytes.substr(0, 10 * packet + 3), std::nullopt);
    // This index parses, but it stops at byte 376 of 7520 and has no end line, so the segment
    // still needs repair.
    const std::string gone = writeSegment(root, "cam-b", named, stream.bytes.substr(0, 40 * packet), "k 376 1\n");
    kavra::testing::writeFile(root + "/cam-a/notes.txt", "mine\n");

    // Capturing has to begin before the repair runs, or its lines would be missed.
    kavra::testing::StderrCapture capture;
    // The crashed segment and the one in cam-b; neither the finished segment nor notes.txt counts.
    EXPECT_EQ(repairRecordings(root), 2u);
    const std::string log = capture.text();

    EXPECT_NE(log.find("Recording repaired: " + crashed + ": "), std::string::npos) << log;
    EXPECT_NE(log.find("Recording repaired: " + gone + ": "), std::string::npos) << log;
    EXPECT_EQ(log.find(good), std::string::npos) << log;
    EXPECT_EQ(readFile(indexPathOf(good)), whole);
    EXPECT_EQ(readFile(root + "/cam-a/notes.txt"), "mine\n");
    // The 3 bytes past the tenth packet are gone.
    EXPECT_EQ(readFile(crashed).size(), 10 * packet);
}

// A directory that does not exist gives a count of 0, not an error.
TEST(SegmentRepairDirectory, MissingDirectoryIsNoRecordings) {
    EXPECT_EQ(repairRecordings("/nonexistent/kavra-recordings"), 0u);
}

}  // namespace
