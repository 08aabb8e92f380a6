// A chunk of the stream: the first `size` bytes of a buffer of videoBufferBytes that one
// read of the muxer's output filled. Allocated once per read, never written after it is
// sent, and shared read-only by the hub and every connection that still has to write it.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

namespace kavra {

inline constexpr std::size_t videoBufferBytes = 16384;

struct VideoBuffer {
    std::size_t size = 0;
    std::array<std::byte, videoBufferBytes> bytes;
};

using Chunk = std::shared_ptr<const VideoBuffer>;

// One allocation holds the count, the 16384 bytes and the shared count; the bytes are
// left uninitialised since the read fills what the chunk exposes.
inline std::shared_ptr<VideoBuffer> newVideoBuffer() {
    return std::make_shared_for_overwrite<VideoBuffer>();
}

}  // namespace kavra
