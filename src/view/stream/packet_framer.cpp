#include "view/stream/packet_framer.hpp"

#include <algorithm>
#include <cstring>

namespace kavra::view {
namespace {

// At most one packet is ever kept: a partial one, or a whole one whose start waits for
// the next packet's sync byte to confirm it.
constexpr std::size_t bufferBytes = packetBytes + videoBufferBytes;

// The first place from `from` on where a packet can start: a sync byte with another one
// a packet later, or one too near the end to tell yet; `end` if there is none.
std::size_t nextStart(const std::byte* data, std::size_t from, std::size_t end) {
    std::size_t start = from;
    while (start < end &&
           !(data[start] == syncByte && (start + packetBytes >= end || data[start + packetBytes] == syncByte))) {
        ++start;
    }
    return start;
}

}  // namespace

PacketFramer::PacketFramer() : buffer_(std::make_unique_for_overwrite<std::byte[]>(bufferBytes)) {}

std::span<std::byte> PacketFramer::space() { return {buffer_.get() + held_, bufferBytes - held_}; }

void PacketFramer::filled(std::size_t bytes, ChunkSink& sink) {
    const std::byte* data = buffer_.get();
    const std::size_t end = held_ + bytes;
    std::size_t at = 0;
    std::size_t runStart = 0;
    auto endRun = [&] {
        if (at > runStart) sink.publish(makeChunk({data + runStart, at - runStart}));
    };
    auto loseSync = [&] {
        endRun();
        inSync_ = false;
    };
    for (;;) {
        if (inSync_) {
            if (at < end && data[at] != syncByte) {
                loseSync();
                continue;
            }
            if (end - at < packetBytes) break;
            if (end - at > packetBytes && data[at + packetBytes] != syncByte) {
                // Something other than a packet follows. Bytes put in after this packet
                // leave it whole; bytes lost from it leave the next start inside it.
                if (nextStart(data, at + 1, end) >= at + packetBytes) at += packetBytes;
                loseSync();
                continue;
            }
            at += packetBytes;
            continue;
        }
        const std::size_t start = nextStart(data, at, end);
        bytesSkipped_ += start - at;
        at = start;
        if (end - at <= packetBytes) break;
        inSync_ = true;
        runStart = at;
    }
    if (inSync_) endRun();
    std::memmove(buffer_.get(), data + at, end - at);
    held_ = end - at;
}

void PacketFramer::push(std::span<const std::byte> bytes, ChunkSink& sink) {
    while (!bytes.empty()) {
        const std::span<std::byte> room = space();
        const std::size_t n = std::min(room.size(), bytes.size());
        std::memcpy(room.data(), bytes.data(), n);
        filled(n, sink);
        bytes = bytes.subspan(n);
    }
}

void PacketFramer::reset() {
    held_ = 0;
    inSync_ = false;
}

}  // namespace kavra::view
