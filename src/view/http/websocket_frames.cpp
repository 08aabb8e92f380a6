#include "view/http/websocket_frames.hpp"

#include <cstdint>

namespace kavra::view {

Chunk webSocketFrame(std::span<const std::byte> payload) {
    // FIN and the binary opcode; then the length in 7 bits, or 126 and 16 bits, or 127 and
    // 64 bits, in network order.
    std::byte head[10];
    std::size_t used = 0;
    head[used++] = std::byte{0x82};
    const std::uint64_t size = payload.size();
    if (size < 126) {
        head[used++] = static_cast<std::byte>(size);
    } else if (size <= 0xffff) {
        head[used++] = std::byte{126};
        for (int shift = 8; shift >= 0; shift -= 8) head[used++] = static_cast<std::byte>(size >> shift);
    } else {
        head[used++] = std::byte{127};
        for (int shift = 56; shift >= 0; shift -= 8) head[used++] = static_cast<std::byte>(size >> shift);
    }
    return makeChunk({head, used}, payload);
}

Chunk webSocketControlFrame(ControlOpcode opcode, std::span<const std::byte> payload) {
    const std::byte head[2] = {std::byte{0x80} | static_cast<std::byte>(opcode), static_cast<std::byte>(payload.size())};
    return makeChunk(head, payload);
}

}  // namespace kavra::view
