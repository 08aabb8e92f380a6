// The stream to WebSocket viewers: each chunk as one binary WebSocket message, framed once
// for all of them and handed to their hub, which writes the same frame to each. A server's
// frames are not masked (RFC 6455 section 5.1), so the frame is a short header in front of
// the chunk's bytes, whatever the viewer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "shared/base/chunk.hpp"
#include "shared/base/chunk_sink.hpp"

namespace kavra::view {

// One final, unmasked binary frame holding `payload`.
Chunk webSocketFrame(std::span<const std::byte> payload);

// The opcodes of the control frames a viewer and the server exchange.
enum class ControlOpcode : std::uint8_t { close = 0x8, ping = 0x9, pong = 0xa };

// One unmasked control frame; `payload` is at most 125 bytes.
Chunk webSocketControlFrame(ControlOpcode opcode, std::span<const std::byte> payload);

class WebSocketFrames final : public ChunkSink {
public:
    explicit WebSocketFrames(ChunkSink& viewers) : viewers_(viewers) {}

    void publish(const Chunk& chunk) override { viewers_.publish(webSocketFrame(chunk->bytes())); }

private:
    ChunkSink& viewers_;
};

}  // namespace kavra::view
