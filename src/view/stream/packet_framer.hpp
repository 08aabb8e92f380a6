// Whole transport-stream packets out of a TCP byte stream. A camera's bytes arrive in
// pieces of any size, but a new viewer must get a stream that begins on a packet and the
// quick-start keeper reads packet by packet, so every chunk made here holds only whole
// 188-byte packets. The framer owns the read buffer: a read goes in just after the
// partial packet kept from the last one, and whole packets become a chunk in place.
//
// Sync: a packet begins with 0x47. At the start of a connection and once sync is lost, a
// 0x47 counts as a packet start only when another 0x47 follows it 188 bytes later; the
// bytes skipped to find it are dropped and counted. In sync, a packet followed by
// something else is kept when the next start lies beyond it (bytes were added after it)
// and dropped when it lies inside it (bytes were lost from it). The last whole packet of
// a read goes out with it: a packet whose end is cut off there is seen only once the
// next read shows the next packet's start inside it, and it has gone out by then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "shared/base/chunk.hpp"
#include "shared/base/chunk_sink.hpp"

namespace kavra::view {

inline constexpr std::size_t packetBytes = 188;
inline constexpr std::byte syncByte{0x47};

class PacketFramer {
public:
    PacketFramer();

    // Where the next read goes: room for up to videoBufferBytes after the kept bytes.
    std::span<std::byte> space();

    // `bytes` of space() were filled: the whole packets among what is now held go to
    // `sink` as chunks (one, unless sync was lost on the way), and the rest is kept.
    void filled(std::size_t bytes, ChunkSink& sink);

    // Copies `bytes` in as reads of at most space()'s size would.
    void push(std::span<const std::byte> bytes, ChunkSink& sink);

    // Forgets the kept bytes and sync: the next bytes are a new stream.
    void reset();

    std::uint64_t bytesSkipped() const { return bytesSkipped_; }

private:
    std::unique_ptr<std::byte[]> buffer_;
    std::size_t held_ = 0;
    bool inSync_ = false;
    std::uint64_t bytesSkipped_ = 0;
};

}  // namespace kavra::view
