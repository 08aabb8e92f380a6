// Quick start on a stream made by a real pipeline (x264enc into mpegtsmux, a key frame
// every 10 s), fed in pieces of odd sizes as a TCP connection would deliver it; ffprobe
// decodes what a new viewer would get.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "view/stream/packet_framer.hpp"
#include "view/stream/stream_start.hpp"
#include "view/stream/stream_test_support.hpp"

namespace kavra::view::testing {
namespace {

using kavra::testing::TempDir;
using kavra::testing::writeFile;

constexpr int streamFrames = 300;  // two key frames: at 0 and at 250

// Passes the framer's chunks to the keeper, counting the bytes that went through.
struct KeeperFeed : ChunkSink {
    explicit KeeperFeed(StreamStart& keeper) : keeper(keeper) {}
    void publish(const Chunk& chunk) override {
        keeper.take(chunk);
        bytes += chunk->size;
        largestKept = std::max(largestKept, keeper.keptBytes());
    }
    StreamStart& keeper;
    std::size_t bytes = 0;
    std::size_t largestKept = 0;
};

void feed(PacketFramer& framer, KeeperFeed& sink, const std::string& stream, std::size_t from, std::size_t to,
          std::size_t piece) {
    for (std::size_t at = from; at < to;) {
        const std::size_t n = std::min(piece, to - at);
        framer.push(std::as_bytes(std::span(stream.data() + at, n)), sink);
        at += n;
    }
}

class StreamStartTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        stream_ = encodeTestStream(dir_->file("stream.ts"), streamFrames);
        keys_ = keyFramePositions(dir_->file("stream.ts"));
    }
    static void TearDownTestSuite() { dir_.reset(); }

    void SetUp() override {
        ASSERT_GT(stream_.size(), 100000u) << "gst-launch-1.0 made no stream";
        ASSERT_EQ(keys_.size(), 2u);
    }

    static std::unique_ptr<TempDir> dir_;
    static std::string stream_;
    static std::vector<std::size_t> keys_;
};

std::unique_ptr<TempDir> StreamStartTest::dir_;
std::string StreamStartTest::stream_;
std::vector<std::size_t> StreamStartTest::keys_;

TEST_F(StreamStartTest, SnapshotMidGopStartsWithTablesAndKeyFrameAndDecodes) {
    struct Case {
        const char* where;
        std::size_t cut;
        std::size_t keyFrame;  // where the kept bytes start
        int frames;            // frames decoded from there on
    };
    const std::vector<Case> cases = {
        {"mid first GOP", (keys_[0] + keys_[1]) / 2, keys_[0], streamFrames},
        {"mid second GOP", (keys_[1] + stream_.size()) / 2, keys_[1], streamFrames - 250},
        {"just after the second key frame", keys_[1] + 5000, keys_[1], streamFrames - 250},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {61u, 1316u + 7u, 9999u, 65536u}) {
            SCOPED_TRACE(::testing::Message() << c.where << ", pieces of " << piece);
            StreamStart keeper;
            PacketFramer framer;
            KeeperFeed sink(keeper);
            feed(framer, sink, stream_, 0, c.cut, piece);
            ASSERT_TRUE(keeper.keyFrameKept());

            const std::vector<Chunk> snapshot = keeper.snapshot();
            ASSERT_GE(snapshot.size(), 3u);
            const std::string pat = bytesOf({snapshot[0]});
            const std::string pmt = bytesOf({snapshot[1]});
            ASSERT_EQ(pat.size(), packetBytes);
            ASSERT_EQ(pmt.size(), packetBytes);
            EXPECT_EQ(pidAt(pat, 0), 0);
            EXPECT_EQ(tableIdAt(pat, 0), 0x00u) << "no PAT section";
            EXPECT_EQ(tableIdAt(pmt, 0), 0x02u) << "no PMT section";
            const std::string kept = bytesOf({snapshot.begin() + 2, snapshot.end()});
            EXPECT_EQ(kept.size(), sink.bytes - c.keyFrame);
            EXPECT_TRUE(kept == stream_.substr(c.keyFrame, sink.bytes - c.keyFrame)) << "kept bytes differ";
            EXPECT_EQ(keeper.keptBytes(), kept.size());
            EXPECT_TRUE(unitStartAt(kept, 0));
            EXPECT_EQ(pidAt(kept, 0), *keeper.videoPid());

            const std::string viewer = dir_->file("viewer.ts");
            writeFile(viewer, pat + pmt + kept + stream_.substr(sink.bytes));
            const Decoded decoded = decodeFrames(viewer);
            ASSERT_FALSE(decoded.frames.empty());
            EXPECT_TRUE(decoded.frames.front().starts_with("1,I")) << decoded.frames.front();
            EXPECT_EQ(decoded.frames.size(), static_cast<std::size_t>(c.frames));
            EXPECT_EQ(decoded.errors, "");
        }
    }
}

// Past the bound the kept bytes go and only the tables stay, until the next key frame.
TEST_F(StreamStartTest, KeptBytesStayWithinTheBound) {
    constexpr std::size_t limit = 256 * 1024;
    ASSERT_GT(keys_[1] - keys_[0], 2 * limit) << "the first GOP must outgrow the bound";
    StreamStart keeper(limit);
    PacketFramer framer;
    KeeperFeed sink(keeper);
    feed(framer, sink, stream_, 0, keys_[1] - 10 * packetBytes, 1316);
    EXPECT_LE(sink.largestKept, limit);
    EXPECT_FALSE(keeper.keyFrameKept());
    EXPECT_EQ(keeper.snapshot().size(), 2u) << "only PAT and PMT";

    feed(framer, sink, stream_, keys_[1] - 10 * packetBytes, keys_[1] + 20000, 1316);
    EXPECT_TRUE(keeper.keyFrameKept());
    const auto snapshot = keeper.snapshot();
    ASSERT_GE(snapshot.size(), 3u);
    EXPECT_TRUE(bytesOf({snapshot.begin() + 2, snapshot.end()}) ==
                stream_.substr(keys_[1], sink.bytes - keys_[1]));
}

TEST_F(StreamStartTest, StreamWithoutKeyFrameKeepsOnlyTheTables) {
    StreamStart keeper;
    PacketFramer framer;
    KeeperFeed sink(keeper);
    // Everything between the two key frames: PES starts aplenty, none of them a key frame.
    feed(framer, sink, stream_, keys_[0] + packetBytes, keys_[1], 4000);
    EXPECT_GT(sink.bytes, 1000000u);
    EXPECT_FALSE(keeper.keyFrameKept());
    // At most the chunk with a PES start still being looked at.
    EXPECT_LE(sink.largestKept, 2 * videoBufferBytes);
    EXPECT_EQ(keeper.snapshot().size(), 2u);
}

TEST_F(StreamStartTest, ResetForgetsTheOldStream) {
    StreamStart keeper;
    PacketFramer framer;
    KeeperFeed sink(keeper);
    feed(framer, sink, stream_, 0, keys_[1] + 20000, 1316);
    ASSERT_TRUE(keeper.keyFrameKept());
    keeper.reset();
    framer.reset();
    EXPECT_TRUE(keeper.snapshot().empty());
    EXPECT_EQ(keeper.keptBytes(), 0u);
    EXPECT_FALSE(keeper.keyFrameKept());
}

}  // namespace
}  // namespace kavra::view::testing
