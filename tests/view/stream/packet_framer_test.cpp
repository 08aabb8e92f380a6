// The framer against streams cut into pieces of every awkward size, with junk before the
// first packet and sync lost in the middle.
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "view/stream/packet_framer.hpp"
#include "view/stream/stream_test_support.hpp"

namespace kavra::view::testing {
namespace {

// Packet `number`: the sync byte, then bytes that are never 0x47, so that no sync byte
// but the packets' own can confirm a start.
std::string packet(int number) {
    std::string p(packetBytes, '\0');
    p[0] = 0x47;
    for (std::size_t k = 1; k < packetBytes; ++k) p[k] = static_cast<char>(0x80 + (number + k) % 0x40);
    return p;
}

std::string packets(int first, int count) {
    std::string out;
    for (int i = first; i < first + count; ++i) out += packet(i);
    return out;
}

std::span<const std::byte> asBytes(const std::string& s) {
    return std::as_bytes(std::span(s.data(), s.size()));
}

// Feeds `stream` in pieces of the given sizes, over and over, as reads would give it.
CollectingSink feed(PacketFramer& framer, const std::string& stream, const std::vector<std::size_t>& pieces) {
    CollectingSink sink;
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
        const auto room = framer.space();
        const std::size_t n = std::min({pieces[i % pieces.size()], stream.size() - at, room.size()});
        std::memcpy(room.data(), stream.data() + at, n);
        framer.filled(n, sink);
        at += n;
    }
    return sink;
}

void expectWholePackets(const CollectingSink& sink) {
    for (const auto& chunk : sink.chunks) {
        ASSERT_GT(chunk->size, 0u);
        EXPECT_EQ(chunk->size % packetBytes, 0u);
        for (std::size_t at = 0; at < chunk->size; at += packetBytes) EXPECT_EQ(chunk->data()[at], syncByte);
    }
}

TEST(PacketFramer, PiecesOfAnySizeBecomeChunksOfWholePackets) {
    const std::string stream = packets(0, 200);
    const std::vector<std::vector<std::size_t>> cuts = {
        {1}, {7}, {187}, {188}, {189}, {1316}, {1000, 3, 188, 555}, {16384}, {100000}};
    for (const auto& pieces : cuts) {
        SCOPED_TRACE(::testing::Message() << "first piece " << pieces[0]);
        PacketFramer framer;
        CollectingSink sink = feed(framer, stream, pieces);
        expectWholePackets(sink);
        // Only the first packet waits for the next one's sync byte; once in sync, every
        // whole packet goes out with the read that completed it.
        EXPECT_EQ(sink.bytes(), stream);
        EXPECT_EQ(framer.bytesSkipped(), 0u);
    }
}

// The hub drops a viewer by the count of chunks it is behind: a read must not turn into
// more chunks than one.
TEST(PacketFramer, OneReadInSyncMakesAtMostOneChunk) {
    const std::string stream = packets(0, 300);
    PacketFramer framer;
    CollectingSink sink = feed(framer, stream, {1000});
    EXPECT_LE(sink.chunks.size(), (stream.size() + 999) / 1000);
    EXPECT_EQ(sink.bytes(), stream);
}

// Where the damage is in one read, exactly the damaged bytes go; cut into small pieces,
// a damaged packet can be whole and look right until its successor arrives, so then
// only the packets after the damage are sure to come through.
TEST(PacketFramer, FindsSyncAgainAfterJunkOrALostPacketStart) {
    struct Case {
        const char* what;
        std::string stream;
        std::string expected;
        std::size_t skipped;
    };
    std::string damaged = packets(0, 10);
    damaged[3 * packetBytes] = 0x00;  // packet 3's sync byte lost: the whole packet goes
    std::string junk(100, '\x11');
    junk[10] = 0x47;  // false starts: 188 bytes on there is no sync byte
    junk[60] = 0x47;
    const std::vector<Case> cases = {
        {"junk before the first packet", junk + packets(0, 10), packets(0, 10), 100},
        {"bytes lost inside a packet", packets(0, 3) + packet(3).substr(0, 50) + packets(4, 6),
         packets(0, 3) + packets(4, 6), 50},
        {"bytes added between packets", packets(0, 3) + "\x47\x01\x02\x47\x05" + packets(3, 7), packets(0, 10), 5},
        {"a damaged sync byte", damaged, packets(0, 3) + packets(4, 6), packetBytes},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {1u, 61u, 188u, 4096u}) {
            SCOPED_TRACE(::testing::Message() << c.what << ", pieces of " << piece);
            PacketFramer framer;
            CollectingSink sink = feed(framer, c.stream, {piece});
            expectWholePackets(sink);
            const std::string got = sink.bytes();
            if (piece > c.stream.size()) {
                EXPECT_EQ(got, c.expected);
                EXPECT_EQ(framer.bytesSkipped(), c.skipped);
            } else {
                ASSERT_GE(got.size(), 5 * packetBytes);
                EXPECT_EQ(got.substr(got.size() - 5 * packetBytes), packets(5, 5));
            }
        }
    }
}

TEST(PacketFramer, ResetForgetsThePartialPacket) {
    PacketFramer framer;
    CollectingSink sink;
    const std::string first = packets(0, 2);
    framer.push(asBytes(first.substr(0, packetBytes + 100)), sink);
    framer.reset();
    const std::string second = packets(10, 5);
    framer.push(asBytes(second), sink);
    // The kept 100 bytes of packet 1 would have made a packet of the wrong length.
    EXPECT_EQ(sink.bytes(), packet(0) + packets(10, 5));
    EXPECT_EQ(framer.bytesSkipped(), 0u);
}

}  // namespace
}  // namespace kavra::view::testing
