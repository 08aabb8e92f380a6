// Which PES starts count as key frames, on packets built by hand: where the IDR slice
// lies in the PES, how far the search goes, and what a new PMT does to what is kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "view/stream/packet_framer.hpp"
#include "view/stream/stream_start.hpp"
#include "view/stream/stream_test_support.hpp"

namespace kavra::view::testing {
namespace {

constexpr std::uint16_t pmtPid = 0x100;
constexpr std::uint16_t videoPid = 0x101;

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// One packet carrying `payload` (at most 184 bytes), the rest of it filled by an
// adaptation field of stuffing.
std::string packetWith(std::uint16_t pid, bool unitStart, const std::string& payload) {
    std::string p = bytes({0x47, (unitStart ? 0x40 : 0) | (pid >> 8), pid & 0xFF, 0x10});
    const std::size_t room = packetBytes - 4;
    if (payload.size() < room) {
        p[3] = 0x30;  // adaptation field and payload
        const std::size_t length = room - payload.size() - 1;
        p += static_cast<char>(length);
        if (length > 0) p += '\0' + std::string(length - 1, '\xFF');
    }
    return p + payload;
}

// A PES on `pid` carrying `es`, cut into packets.
std::string pes(std::uint16_t pid, const std::string& es) {
    // Start code, stream id, no length, flags with a PTS, 5 bytes of PTS.
    std::string data = bytes({0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1}) + es;
    std::string out;
    for (std::size_t at = 0; at < data.size(); at += packetBytes - 4) {
        out += packetWith(pid, at == 0, data.substr(at, packetBytes - 4));
    }
    return out;
}

// Sections with a CRC of zeros: nothing here checks it.
std::string pat() {
    return packetWith(0, true, bytes({0, 0x00, 0xB0, 13, 0, 1, 0xC1, 0, 0, 0, 1, 0xE0 | (pmtPid >> 8), pmtPid & 0xFF,
                                      0, 0, 0, 0}));
}

std::string pmt(std::uint16_t video) {
    return packetWith(pmtPid, true,
                      bytes({0, 0x02, 0xB0, 18, 0, 1, 0xC1, 0, 0, 0xE0 | (video >> 8), video & 0xFF, 0xF0, 0, 0x1B,
                             0xE0 | (video >> 8), video & 0xFF, 0xF0, 0, 0, 0, 0, 0}));
}

std::string nal(int type, std::size_t size = 4) { return bytes({0, 0, 0, 1, type}) + std::string(size, '\x80'); }

const std::string aud = nal(9, 1);
const std::string sps = nal(0x67, 8);
const std::string pps = nal(0x68, 3);
const std::string pFrame = nal(0x41, 300);

struct KeeperSink : ChunkSink {
    void publish(const Chunk& chunk) override { keeper.take(chunk); }
    StreamStart keeper;
};

// Tables, then `es` as one PES, then a P frame; returns the keeper.
void feedStream(KeeperSink& sink, const std::string& es) {
    PacketFramer framer;
    const std::string stream = pat() + pmt(videoPid) + pes(videoPid, es) + pes(videoPid, pFrame) + pat();
    framer.push(std::as_bytes(std::span(stream.data(), stream.size())), sink);
}

TEST(KeyFrame, FoundWhereverTheIdrSliceLiesWithinTheSearch) {
    // Ends where a start code lies across the first two packets: 170 bytes of ES in
    // the first packet.
    const std::string straddling = nal(6, 170 - 5 - 2).substr(0, 168) + bytes({0, 0, 1, 0x65, 0x88});
    struct Case {
        const char* what;
        std::string es;
        bool key;
    };
    const std::vector<Case> cases = {
        {"IDR first", nal(0x65, 50), true},
        {"delimiter, SPS, PPS, IDR", aud + sps + pps + nal(0x65, 50), true},
        {"three-byte start code", bytes({0, 0, 1, 0x65, 0x88, 0x80}), true},
        {"IDR after a 1000-byte SEI, packets later", sps + pps + nal(6, 1000) + nal(0x65, 50), true},
        {"start code across two packets", straddling, true},
        {"IDR beyond the search", sps + pps + nal(6, StreamStart::keyFrameSearchBytes) + nal(0x65, 50), false},
        {"SPS then a non-IDR slice", sps + pps + nal(0x41, 50) + nal(0x65, 50), false},
        {"a data partition", nal(0x22, 50), false},
        {"no NAL unit at all", std::string(100, '\x80'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KeeperSink sink;
        feedStream(sink, c.es);
        EXPECT_EQ(sink.keeper.keyFrameKept(), c.key);
        const auto snapshot = sink.keeper.snapshot();
        if (!c.key) {
            EXPECT_EQ(snapshot.size(), 2u);
            continue;
        }
        const std::string kept = bytesOf({snapshot.begin() + 2, snapshot.end()});
        EXPECT_EQ(kept, pes(videoPid, c.es) + pes(videoPid, pFrame) + pat());
    }
}

TEST(KeyFrame, APmtNamingAnotherVideoPidDropsWhatWasKept) {
    KeeperSink sink;
    feedStream(sink, nal(0x65, 50));
    ASSERT_TRUE(sink.keeper.keyFrameKept());
    const std::string moved = pmt(0x102) + pes(videoPid, nal(0x65, 50));
    PacketFramer framer;
    framer.push(std::as_bytes(std::span(moved.data(), moved.size())), sink);
    framer.push(std::as_bytes(std::span(moved.data(), packetBytes)), sink);  // confirms the last packet
    EXPECT_FALSE(sink.keeper.keyFrameKept());
    EXPECT_EQ(sink.keeper.videoPid(), 0x102);
    const auto snapshot = sink.keeper.snapshot();
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(bytesOf({snapshot[1]}), pmt(0x102));
}

}  // namespace
}  // namespace kavra::view::testing
