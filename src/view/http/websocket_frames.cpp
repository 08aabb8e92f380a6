#include "view/http/websocket_frames.hpp"

#include <cstdint>
#include <cstring>
#include <new>

namespace kavra::view {

namespace {

// As makeChunk does, with the bytes of `head` and then `body` in the one allocation: the
// chunk's bytes are copied once, straight into the frame.
Chunk chunkOfTwo(std::span<const std::byte> head, std::span<const std::byte> body) {
    struct alignas(VideoBuffer) Unit {
        std::byte raw[sizeof(VideoBuffer)];
    };
    const std::size_t size = head.size() + body.size();
    const std::size_t units = 1 + (size + sizeof(Unit) - 1) / sizeof(Unit);
    std::shared_ptr<Unit[]> storage = std::make_shared_for_overwrite<Unit[]>(units);
    const VideoBuffer* header = ::new (static_cast<void*>(storage.get())) VideoBuffer{size};
    auto* bytes = reinterpret_cast<std::byte*>(storage.get() + 1);
    std::memcpy(bytes, head.data(), head.size());
    if (!body.empty()) std::memcpy(bytes + head.size(), body.data(), body.size());
    return Chunk(std::move(storage), header);
}

}  // namespace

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
    return chunkOfTwo({head, used}, payload);
}

Chunk webSocketControlFrame(ControlOpcode opcode, std::span<const std::byte> payload) {
    const std::byte head[2] = {std::byte{0x80} | static_cast<std::byte>(opcode), static_cast<std::byte>(payload.size())};
    return chunkOfTwo(head, payload);
}

}  // namespace kavra::view
