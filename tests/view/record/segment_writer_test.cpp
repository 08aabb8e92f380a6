// The recorders' writer: a file that does not take its bytes holds back whoever hands
// them over (a pipe nobody reads stands in for a disk that writes back slowly), what it
// has been given it writes in order once it can, it refuses more than its bound, and a
// write that fails closes the file, removes a segment that got no media and tells the loop.
#include "view/record/segment_writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/files.hpp"
#include "view/record/segment_names.hpp"

namespace kavra::view {
namespace {

using namespace std::chrono_literals;

UniqueFd openForAppending(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
}

std::vector<std::byte> bytesOf(std::size_t size, unsigned char value) {
    return std::vector<std::byte>(size, std::byte{value});
}

TEST(SegmentWriter, ASlowFileHoldsBackNobodyAndGetsEverythingInOrderWithinItsBound) {
    boost::asio::io_context loop;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd reader(ends[0]);
    kavra::testing::TempDir dir;
    SegmentFiles files;
    files.media.reset(ends[1]);
    files.index = openForAppending(dir.file("cam_20261217T210405.000Z.idx"));
    files.path = dir.file("cam_20261217T210405.000Z.ts");

    const std::size_t bound = 1 << 20;
    SegmentWriter writer(loop.get_executor(), [](const SegmentWriter::File&, int, bool) { FAIL(); }, bound);
    const auto file = writer.adopt("cam", std::move(files));
    ASSERT_TRUE(writer.writeIndex(file, "k 0 1798664645000\n"));
    // Far more than the pipe holds: the writer waits in write(2), the hand-over does not.
    const auto started = std::chrono::steady_clock::now();
    std::size_t handed = 0;
    unsigned char value = 0;
    while (writer.writeMedia(file, bytesOf(64 * 1024, value))) {
        handed += 64 * 1024;
        ++value;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_GE(handed, bound - 64 * 1024) << "refused before its bound";
    EXPECT_LE(writer.waitingBytes(), bound);
    writer.close(file);
    EXPECT_FALSE(writer.drainFor(100ms)) << "the pipe has taken nothing yet";

    // Read, and everything comes, in the order it was given.
    std::vector<unsigned char> got;
    std::vector<unsigned char> buffer(65536);
    for (ssize_t n; (n = ::read(reader.get(), buffer.data(), buffer.size())) > 0;)
        got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    EXPECT_TRUE(writer.drainFor(10s));
    ASSERT_EQ(got.size(), handed);
    for (std::size_t at = 0; at < got.size(); at += 64 * 1024)
        ASSERT_EQ(got[at], static_cast<unsigned char>(at / (64 * 1024))) << at;
    EXPECT_EQ(writer.waitingBytes(), 0u);
    EXPECT_EQ(kavra::testing::readFile(dir.file("cam_20261217T210405.000Z.idx")), "k 0 1798664645000\n");
    EXPECT_FALSE(file->failed());
}

TEST(SegmentWriter, AFailedWriteEndsTheFileAndTellsTheLoop) {
    // /dev/full stands in for a full disk, under the media or under the index.
    const struct {
        const char* name;
        bool mediaFails;  // else the index line after a piece of media does
        bool removed;
    } cases[] = {{"no media yet: the files go", true, true}, {"media written: the files stay", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context loop;
        kavra::testing::TempDir dir;
        const std::string path = dir.file("cam_20261217T210405.000Z.ts");
        SegmentFiles files;
        files.media = openForAppending(path);
        files.index = openForAppending(indexPathOf(path));
        (c.mediaFails ? files.media : files.index).reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
        files.path = path;
        std::optional<std::pair<int, bool>> told;
        SegmentWriter writer(loop.get_executor(), [&](const SegmentWriter::File& file, int error, bool removed) {
            EXPECT_EQ(file.path(), path);
            EXPECT_EQ(file.cameraId(), "cam");
            told = {error, removed};
        });
        const auto file = writer.adopt("cam", std::move(files));
        ASSERT_TRUE(writer.writeMedia(file, bytesOf(188, 0x47)));
        ASSERT_TRUE(writer.writeIndex(file, "k 0 1798664645000\n"));
        writer.drain();
        EXPECT_TRUE(file->failed());
        EXPECT_FALSE(told) << "told on the writer's thread, not the loop's";
        loop.run();
        ASSERT_TRUE(told);
        EXPECT_EQ(told->first, ENOSPC);
        EXPECT_EQ(told->second, c.removed);
        EXPECT_EQ(std::filesystem::exists(path), !c.removed);
        EXPECT_EQ(std::filesystem::exists(indexPathOf(path)), !c.removed);
        // Nothing more goes into a file that failed.
        ASSERT_TRUE(writer.writeMedia(file, bytesOf(188, 0x47)));
        writer.drain();
        if (!c.removed) {
            EXPECT_EQ(std::filesystem::file_size(path), 188u);
        }
    }
}

}  // namespace
}  // namespace kavra::view
