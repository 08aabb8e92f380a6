#include "view/http/websocket_reader.hpp"

#include <array>
#include <boost/asio/read.hpp>
#include <cstdint>
#include <optional>

#include "shared/base/as_tuple.hpp"
#include "view/http/websocket_frames.hpp"

namespace kavra::view {

namespace asio = boost::asio;

namespace {

constexpr std::size_t maxControlPayload = 125;
// What a viewer may still send after the server's Close before its connection is left
// unread; reading it spares the viewer a reset that could take the Close with it.
constexpr std::size_t discardAfterClose = 64 * 1024;

enum CloseCode : std::uint16_t {
    protocolError = 1002,
    policyViolation = 1008,
    tooBig = 1009,
};

struct FrameHead {
    bool final;
    unsigned reserved;
    std::uint8_t opcode;
    bool masked;
    std::size_t length;  // 126 and 127 announce longer lengths: too long for a control frame
};

FrameHead frameHeadOf(const std::array<std::uint8_t, 2>& bytes) {
    return {(bytes[0] & 0x80) != 0, static_cast<unsigned>((bytes[0] & 0x70) >> 4), static_cast<std::uint8_t>(bytes[0] & 0x0f),
            (bytes[1] & 0x80) != 0, static_cast<std::size_t>(bytes[1] & 0x7f)};
}

// The close code a frame with this head is refused with, or none when it is a control
// frame a client may send.
std::optional<CloseCode> refusalOf(const FrameHead& head) {
    const bool control = head.opcode >= 0x8;
    const bool data = head.opcode <= 0x2;
    if (head.reserved != 0 || !head.masked || (!control && !data)) return protocolError;
    if (data) return policyViolation;
    if (head.opcode != static_cast<std::uint8_t>(ControlOpcode::close) &&
        head.opcode != static_cast<std::uint8_t>(ControlOpcode::ping) &&
        head.opcode != static_cast<std::uint8_t>(ControlOpcode::pong)) {
        return protocolError;
    }
    if (head.length > maxControlPayload) return tooBig;
    if (!head.final) return protocolError;
    return std::nullopt;
}

bool isSendableCode(unsigned code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

Chunk closeFrame(unsigned code) {
    const std::byte payload[2] = {static_cast<std::byte>(code >> 8), static_cast<std::byte>(code & 0xff)};
    return webSocketControlFrame(ControlOpcode::close, payload);
}

// The Close that answers a viewer's: its code again, or none when it gave none.
Chunk closeReplyTo(std::span<const std::byte> payload) {
    if (payload.empty()) return webSocketControlFrame(ControlOpcode::close, {});
    if (payload.size() < 2) return closeFrame(protocolError);
    const unsigned code = (std::to_integer<unsigned>(payload[0]) << 8) | std::to_integer<unsigned>(payload[1]);
    return closeFrame(isSendableCode(code) ? code : unsigned{protocolError});
}

asio::awaitable<void> discardUntilClosed(std::shared_ptr<Client> client) {
    std::array<char, 4096> sink;
    for (std::size_t read = 0; read < discardAfterClose && !client->gone;) {
        auto [error, n] = co_await client->socket.async_read_some(asio::buffer(sink), asTuple);
        if (error) co_return;
        read += n;
    }
}

}  // namespace

asio::awaitable<void> readWebSocketViewer(Hub& hub, std::shared_ptr<Client> client) {
    std::array<std::uint8_t, 2> headBytes;
    // The mask's four bytes and the longest payload a control frame has.
    std::array<std::byte, 4 + maxControlPayload> rest;
    for (;;) {
        auto [headError, headRead] = co_await asio::async_read(client->socket, asio::buffer(headBytes), asTuple);
        // The hub closed the connection, or the hub itself went: nothing to do here.
        if (client->gone) co_return;
        if (headError) {
            hub.disconnect(*client);
            co_return;
        }
        const FrameHead head = frameHeadOf(headBytes);
        if (const std::optional<CloseCode> refusal = refusalOf(head)) {
            hub.sendTo(*client, closeFrame(*refusal));
            hub.finish(*client);
            co_await discardUntilClosed(client);
            co_return;
        }
        auto [restError, restRead] =
            co_await asio::async_read(client->socket, asio::buffer(rest.data(), 4 + head.length), asTuple);
        if (client->gone) co_return;
        if (restError) {
            hub.disconnect(*client);
            co_return;
        }
        const std::span<std::byte> payload(rest.data() + 4, head.length);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= rest[i % 4];
        switch (static_cast<ControlOpcode>(head.opcode)) {
        case ControlOpcode::ping:
            hub.sendTo(*client, webSocketControlFrame(ControlOpcode::pong, payload));
            break;
        case ControlOpcode::pong:
            break;  // unasked for, and allowed
        case ControlOpcode::close:
            hub.sendTo(*client, closeReplyTo(payload));
            hub.finish(*client);
            co_await discardUntilClosed(client);
            co_return;
        }
    }
}

}  // namespace kavra::view
