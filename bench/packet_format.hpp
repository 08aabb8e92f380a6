// The synthetic stream: 188-byte packets shaped like MPEG-TS (sync byte, PID, payload-only
// adaptation field control, a continuity counter), whose payload carries what the load
// client needs to judge delivery: a magic word to find packet starts again after joining
// mid-stream, a sequence number to count gaps, and the send time to measure latency.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace bench {

inline constexpr std::size_t packetBytes = 188;
// Seven packets per write, the size that MPEG-TS muxers hand to their sink.
inline constexpr std::size_t packetsPerWrite = 7;
inline constexpr std::size_t writeBytes = packetBytes * packetsPerWrite;

inline constexpr std::uint8_t syncByte = 0x47;
inline constexpr std::uint16_t streamPid = 0x0100;
inline constexpr std::size_t magicOffset = 4;
inline constexpr std::size_t sequenceOffset = 8;
inline constexpr std::size_t timestampOffset = 16;
inline constexpr std::uint8_t magic[4] = {'K', 'B', 'N', 'C'};

inline std::int64_t monotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Fills the parts that never change; the rest is 0xff stuffing.
inline void initPacket(std::uint8_t* p) {
    std::memset(p, 0xff, packetBytes);
    p[0] = syncByte;
    p[1] = static_cast<std::uint8_t>((streamPid >> 8) & 0x1f);
    p[2] = static_cast<std::uint8_t>(streamPid & 0xff);
    p[3] = 0x10;  // payload only, continuity counter 0
    std::memcpy(p + magicOffset, magic, sizeof magic);
}

inline void stampPacket(std::uint8_t* p, std::uint64_t sequence, std::int64_t sentNs) {
    p[3] = static_cast<std::uint8_t>(0x10 | (sequence & 0x0f));
    std::memcpy(p + sequenceOffset, &sequence, sizeof sequence);
    std::memcpy(p + timestampOffset, &sentNs, sizeof sentNs);
}

// True where a packet of this stream starts; needs timestampOffset + 8 bytes.
inline bool looksLikePacketStart(const std::uint8_t* p) {
    return p[0] == syncByte && std::memcmp(p + magicOffset, magic, sizeof magic) == 0;
}

inline constexpr std::size_t headerBytesNeeded = timestampOffset + 8;

inline std::uint64_t packetSequence(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p + sequenceOffset, sizeof v);
    return v;
}

inline std::int64_t packetTimestamp(const std::uint8_t* p) {
    std::int64_t v;
    std::memcpy(&v, p + timestampOffset, sizeof v);
    return v;
}

}  // namespace bench
