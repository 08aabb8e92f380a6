// The pipe operations' results and error texts, on plain pipes.
#include "server/generators/pipe_io.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace kavra {
namespace {

struct PipeEnds {
    boost::asio::posix::stream_descriptor reading;
    boost::asio::posix::stream_descriptor writing;
};

// The system puts the reading end in fds[0] and the writing end in fds[1], and the fields follow
// that order. The check is an EXPECT because ASSERT macros need a function that returns void.
PipeEnds makePipe(boost::asio::io_context& io) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {boost::asio::posix::stream_descriptor(io, fds[0]), boost::asio::posix::stream_descriptor(io, fds[1])};
}

class PipeIoTest : public ::testing::Test {
protected:
    // With SIGPIPE at its default, writing to a pipe without a reader would kill the test program;
    // ignored, the write fails with an error that the test can inspect. TearDown puts the previous
    // handler back.
    void SetUp() override { previous_ = std::signal(SIGPIPE, SIG_IGN); }
    void TearDown() override { std::signal(SIGPIPE, previous_); }
    void (*previous_)(int) = SIG_DFL;
    // Belongs to the fixture so that it outlives the descriptors, which are locals of the tests.
    boost::asio::io_context io;
};

// Stores the result through a reference, since a detached spawn discards what a coroutine returns.
// The referenced objects must live until the loop has finished with it.
boost::asio::awaitable<void> readOnce(boost::asio::posix::stream_descriptor& end, std::vector<std::byte>& into,
                               PipeRead& result) {
    result = co_await readPipe(end, into);
}

boost::asio::awaitable<void> writeOnce(boost::asio::posix::stream_descriptor& end,
                                const std::vector<std::byte>& bytes,
                                std::optional<Error>& result) {
    result = co_await writePipe(end, bytes);
}

boost::asio::awaitable<void> writeThenClose(boost::asio::posix::stream_descriptor& end,
                                    const std::vector<std::byte>& bytes,
                                    std::optional<Error>& result) {
    result = co_await writePipe(end, bytes);
    // Closing gives the reader its end of file; without it readAll would keep waiting and the loop
    // would run to its time limit.
    end.close();
}

boost::asio::awaitable<void> readAll(boost::asio::posix::stream_descriptor& end, std::size_t& total) {
    std::vector<std::byte> buffer(16384);
    for (;;) {
        PipeRead got = co_await readPipe(end, buffer);
        // End of file also arrives as an error, so this one check ends the loop in both cases.
        if (got.error) co_return;
        total += got.bytes;
    }
}

TEST_F(PipeIoTest, ReadReturnsWhatIsThere) {
    PipeEnds pipe = makePipe(io);
    // The writing end stays open, so the read has to return these 3 bytes at once rather than wait
    // to fill the 16384-byte buffer.
    ASSERT_EQ(::write(pipe.writing.native_handle(), "abc", 3), 3);
    std::vector<std::byte> buffer(16384);
    PipeRead got;
    boost::asio::co_spawn(io, readOnce(pipe.reading, buffer, got), boost::asio::detached);
    io.run();
    EXPECT_EQ(got.bytes, 3u);
    EXPECT_FALSE(got.endOfFile);
    EXPECT_FALSE(got.error);
}

TEST_F(PipeIoTest, EndOfFileReadsAsEOF) {
    PipeEnds pipe = makePipe(io);
    pipe.writing.close();
    std::vector<std::byte> buffer(16384);
    PipeRead got;
    boost::asio::co_spawn(io, readOnce(pipe.reading, buffer, got), boost::asio::detached);
    io.run();
    EXPECT_TRUE(got.endOfFile);
    EXPECT_EQ(got.bytes, 0u);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->text, "EOF");
}

TEST_F(PipeIoTest, FailedReadNamesTheReadingEnd) {
    PipeEnds pipe = makePipe(io);
    std::vector<std::byte> buffer(16384);
    PipeRead got;
    // Reading the writing end is refused by the system.
    boost::asio::co_spawn(io, readOnce(pipe.writing, buffer, got), boost::asio::detached);
    io.run();
    ASSERT_TRUE(got.error);
    EXPECT_FALSE(got.endOfFile);
    // The "|0" stands for the read operation, not the descriptor: the writing end was passed in
    // here.
    EXPECT_EQ(got.error->text, "read |0: bad file descriptor");
}

TEST_F(PipeIoTest, WriteAfterReaderLeftIsABrokenPipe) {
    PipeEnds pipe = makePipe(io);
    pipe.reading.close();
    std::vector<std::byte> bytes(100);
    std::optional<Error> failed;
    boost::asio::co_spawn(io, writeOnce(pipe.writing, bytes, failed), boost::asio::detached);
    io.run();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, "write |1: broken pipe");
}

// More than the pipe holds: the write waits for the reader and returns only when all
// bytes are through.
TEST_F(PipeIoTest, WriteWritesEveryByte) {
    PipeEnds pipe = makePipe(io);
    std::vector<std::byte> bytes(1 << 20);
    // Starts out holding an error, so a write that never completes fails the check below instead
    // of passing as a success.
    std::optional<Error> failed{Error{"not run"}};
    std::size_t total = 0;
    boost::asio::co_spawn(io, readAll(pipe.reading, total), boost::asio::detached);
    boost::asio::co_spawn(io, writeThenClose(pipe.writing, bytes, failed), boost::asio::detached);
    // The loop returns early once both coroutines end; the limit turns a stalled write into a
    // failed test rather than a hang.
    io.run_for(std::chrono::seconds(10));
    EXPECT_FALSE(failed);
    EXPECT_EQ(total, bytes.size());
}

}  // namespace
}  // namespace kavra
