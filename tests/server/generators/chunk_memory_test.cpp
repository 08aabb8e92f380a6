// What a chunk costs: one allocation of about its own bytes, not of the whole read
// buffer. The muxer's usual read is 1316 bytes, and a chunk can wait in the backlog of
// every slow client. Counted by replacing the global allocation functions for this
// program alone; only allocations made while a Counting scope lives are counted.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <new>
#include <unistd.h>
#include <vector>

#include "shared/base/chunk.hpp"
#include "server/generators/chunk_loop.hpp"
#include "server/generators/test_support.hpp"

namespace {

bool counting = false;
std::vector<std::size_t>* counted = nullptr;

void* allocate(std::size_t size) {
    if (counting) {
        counting = false;  // the record's own growth is not counted
        counted->push_back(size);
        counting = true;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kavra {
namespace {

// The sizes of the allocations made during its life, in order.
class Counting {
public:
    Counting() {
        sizes_.reserve(4096);
        counted = &sizes_;
        counting = true;
    }
    ~Counting() { stop(); }
    const std::vector<std::size_t>& stop() {
        counting = false;
        return sizes_;
    }

private:
    std::vector<std::size_t> sizes_;
};

// What a chunk may take beyond its bytes: the shared count, the size, and the rounding.
constexpr std::size_t overhead = 64;

TEST(ChunkMemory, AChunkIsOneAllocationOfAboutItsBytes) {
    for (std::size_t size : {std::size_t{1}, std::size_t{188}, std::size_t{1316}, std::size_t{1317},
                             videoBufferBytes}) {
        SCOPED_TRACE(size);
        std::vector<std::byte> bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::byte>(i * 7);
        Counting count;
        const Chunk chunk = makeChunk(bytes);
        const std::vector<std::size_t> sizes = count.stop();
        ASSERT_EQ(sizes.size(), 1u);
        EXPECT_GE(sizes[0], size);
        EXPECT_LE(sizes[0], size + overhead);
        ASSERT_EQ(chunk->size, size);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), chunk->data()));
        EXPECT_EQ(chunk->bytes().size(), size);
    }
}

// Reads of 1316 bytes: the loop's only buffer of videoBufferBytes is its read buffer, and
// each chunk handed on is one allocation of about 1316 bytes.
TEST(ChunkMemory, TheChunkLoopAllocatesItsReadBufferOnce) {
    constexpr std::size_t reads = 40;
    constexpr std::size_t packets = 1316;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::vector<char> piece(packets, 'G');
    // The next piece goes in only once the previous chunk is taken, so each read finds one.
    auto writePiece = [&] { ASSERT_EQ(::write(fds[1], piece.data(), piece.size()), static_cast<ssize_t>(packets)); };

    boost::asio::io_context io;
    boost::asio::posix::stream_descriptor muxerOut(io, fds[0]);
    testing::Receiver hub;
    hub.chunks.reserve(reads + 1);
    hub.takenAt.reserve(reads + 1);
    hub.onChunk = [&](const Chunk&, std::size_t index) {
        if (index + 1 < reads) writePiece();
        else ::close(fds[1]);
    };
    writePiece();
    Counting count;
    boost::asio::co_spawn(io, chunkLoop(muxerOut, hub, nullptr), [&io](std::exception_ptr, Error) { io.stop(); });
    io.run_for(std::chrono::seconds(10));
    const std::vector<std::size_t> sizes = count.stop();

    ASSERT_EQ(hub.chunks.size(), reads);
    for (const Chunk& chunk : hub.chunks) EXPECT_EQ(chunk->size, packets);
    const auto whole = std::count_if(sizes.begin(), sizes.end(), [](std::size_t s) { return s >= videoBufferBytes; });
    EXPECT_EQ(whole, 1) << "one read buffer for the loop, none per chunk";
    const auto chunkSized = std::count_if(sizes.begin(), sizes.end(), [](std::size_t s) {
        return s >= packets && s <= packets + overhead;
    });
    EXPECT_EQ(chunkSized, static_cast<long>(reads));
}

}  // namespace
}  // namespace kavra
