// A chunk of the stream: the bytes that one read of the muxer's output returned, 1 to
// videoBufferBytes of them. The read goes into one buffer of videoBufferBytes that the
// source keeps for its whole life; each chunk is then a single allocation of just its
// bytes, with their count and the shared count in front. The muxer's usual read is a few
// transport-stream packets (1316 bytes) and a chunk can wait in the backlog of every slow
// client, so a chunk that always took the full 16 KiB would cost ten times what it holds.
// Never written after it is made; shared read-only by the hub and every connection that
// still has to write it, and released with its last holder.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <span>

namespace kavra {

inline constexpr std::size_t videoBufferBytes = 16384;

// The front of a chunk's allocation; its bytes follow it in the same allocation.
struct VideoBuffer {
    std::size_t size = 0;

    const std::byte* data() const noexcept { return reinterpret_cast<const std::byte*>(this) + sizeof *this; }
    std::span<const std::byte> bytes() const noexcept { return {data(), size}; }
};

using Chunk = std::shared_ptr<const VideoBuffer>;

// Copies `head` and then `body` into a new chunk: one allocation for the shared count, the
// size and the bytes, rounded up to the size's alignment. Two parts, so that a frame's
// header and the stream's bytes are copied once, straight into the chunk.
inline Chunk makeChunk(std::span<const std::byte> head, std::span<const std::byte> body) {
    struct alignas(VideoBuffer) Unit {
        std::byte raw[sizeof(VideoBuffer)];
    };
    const std::size_t size = head.size() + body.size();
    const std::size_t units = 1 + (size + sizeof(Unit) - 1) / sizeof(Unit);
    std::shared_ptr<Unit[]> storage = std::make_shared_for_overwrite<Unit[]>(units);
    const VideoBuffer* header = ::new (static_cast<void*>(storage.get())) VideoBuffer{size};
    auto* bytes = reinterpret_cast<std::byte*>(storage.get() + 1);
    if (!head.empty()) std::memcpy(bytes, head.data(), head.size());
    if (!body.empty()) std::memcpy(bytes + head.size(), body.data(), body.size());
    return Chunk(std::move(storage), header);
}

inline Chunk makeChunk(std::span<const std::byte> bytes) { return makeChunk(bytes, {}); }

}  // namespace kavra
