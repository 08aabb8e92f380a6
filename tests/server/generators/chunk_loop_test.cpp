// The chunk loop against a fake muxer whose writes the test paces: every read becomes
// one chunk of exactly the bytes read, in a buffer of its own, handed to the sink before
// the next read; once the muxer's output ends the loop returns "EOF" and hands on
// nothing more. (What the sources make of that, a fatal line: see fatal_test.cpp.)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <csignal>
#include <gtest/gtest.h>
#include <optional>
#include <set>

#include "server/generators/chunk_loop.hpp"
#include "server/generators/command.hpp"
#include "server/generators/pipelines.hpp"
#include "server/generators/test_support.hpp"

namespace kavra {
namespace {

using testing::Receiver;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// Each step waits for the test's go-ahead, so no two writes can meet in one read; the
// 20000 bytes go in a single write, more than one read can take.
constexpr const char* pacedMuxer = R"(dir=${0%/*}
printf abc
while [ ! -e "$dir/go1" ]; do sleep 0.01; done
printf defgh
while [ ! -e "$dir/go2" ]; do sleep 0.01; done
dd if="$dir/big" bs=20000 count=1 status=none
)";

TEST(ChunkLoop, SendsEachReadAsItWasReadThenReturnsAtEndOfFile) {
    TempDir bin;
    testing::writeScript(bin.path() / "gst-launch-1.0", pacedMuxer);
    std::string big(20000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    testing::writeFile(bin.path() / "big", big, fs::perms(0644));

    boost::asio::io_context io;
    SourceStats stats;
    testing::StderrCapture log;
    std::string path = bin.path().string() + ":/usr/bin:/bin";
    ScopedEnv pathEnv("PATH", path.c_str());
    Command muxer = makeCommand(muxerProgram, testPipeline);
    UniqueFd muxerOutFd = stdoutPipe(muxer);
    ASSERT_TRUE(muxerOutFd);
    ASSERT_FALSE(startCommand(muxer).has_value());
    boost::asio::posix::stream_descriptor muxerOut(io, muxerOutFd.release());
    Receiver receiver;
    std::optional<Error> ended;
    boost::asio::co_spawn(io, chunkLoop(muxerOut, receiver, &stats),
                          [&](std::exception_ptr, Error why) {
                              ended = std::move(why);
                              io.stop();
                          });
    receiver.onChunk = [&bin](const Chunk&, std::size_t index) {
        if (index < 2) testing::writeFile(bin.path() / ("go" + std::to_string(index + 1)), "",
                                          fs::perms(0644));
    };
    io.run_for(std::chrono::seconds(20));
    std::string logText = log.text();
    ASSERT_TRUE(ended.has_value()) << "chunks: " << receiver.chunks.size() << "\n" << logText;
    EXPECT_EQ(ended->text, "EOF");

    const std::string expected[] = {"abc", "defgh", big.substr(0, 16384), big.substr(16384)};
    ASSERT_EQ(receiver.chunks.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        std::string text = testing::bytesOf(receiver.chunks[i]);
        EXPECT_TRUE(text == expected[i]) << "chunk " << i << ": " << text.size() << " bytes, "
                                         << expected[i].size() << " expected";
    }

    std::set<const VideoBuffer*> buffers;
    for (const Chunk& chunk : receiver.chunks) buffers.insert(chunk.get());
    EXPECT_EQ(buffers.size(), receiver.chunks.size()) << "a buffer was used for two reads";

    // The loop itself logs nothing: what the end means is the source's to say.
    EXPECT_EQ(logText, "");

    EXPECT_EQ(stats.chunksSent.load(), 4u);
    EXPECT_EQ(stats.lastReadBytes.load(), big.size() - 16384);
}

}  // namespace
}  // namespace kavra
