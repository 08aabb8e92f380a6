// What a new viewer of a camera gets first, so that its player shows a picture at once
// instead of waiting up to a whole key-frame interval (10 s for the test pattern): the
// stream's tables, the latest PAT and the PMT it names, then every packet since the last
// key frame of the video stream (the PMT's H.264 stream). Chunks are shared, not copied;
// only the first kept chunk is cut to start at the key frame's packet when a snapshot is
// made.
//
// A key frame is a PES start on the video PID whose payload holds an IDR slice (NAL type
// 5), after any parameter sets, SEI or delimiters; the first slice of another type says
// it is not one. The NAL units are looked for from the PES start on, through the PES's
// following packets if need be, for at most keyFrameSearchBytes of payload.
//
// The kept bytes are bounded: past the bound they are dropped and only the tables are
// kept until the next key frame, so that a stream without key frames cannot grow the
// viewer's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "shared/base/chunk.hpp"

namespace kavra::view {

class StreamStart {
public:
    static constexpr std::size_t defaultKeptBytesLimit = 8 * 1024 * 1024;
    static constexpr std::size_t keyFrameSearchBytes = 4096;

    explicit StreamStart(std::size_t keptBytesLimit = defaultKeptBytesLimit);

    // The next chunk of the stream: whole 188-byte packets.
    void take(const Chunk& chunk);

    // PAT, PMT, then the packets since the last key frame; only the tables while no key
    // frame is kept; nothing before the first PAT.
    std::vector<Chunk> snapshot() const;

    // Forgets everything: the next chunk is a new stream.
    void reset();

    bool keyFrameKept() const { return keeping_; }
    // Key frames found since construction; a recorder that sees it grow knows that
    // snapshot() now starts at a new one.
    std::uint64_t keyFramesFound() const { return keyFramesFound_; }
    // Bytes held: since the last key frame, or from a PES start not yet known to be one.
    std::size_t keptBytes() const { return keptBytes_; }
    std::optional<std::uint16_t> videoPid() const { return videoPid_; }

private:
    // One PSI table as it arrives: its packets and its section's bytes until the section
    // is whole; then the packets as one chunk.
    struct Table {
        std::vector<std::byte> packets;
        std::vector<std::byte> section;
        bool assembling = false;
        Chunk whole;

        // True when this packet completed a section (in `section`).
        bool add(std::span<const std::byte> packet, bool unitStart, std::span<const std::byte> payload);
        void clear();
    };

    // Where a PES start on the video PID lies, while it is not yet known whether it is a
    // key frame: the chunk (counted from the front of kept_) and the byte in it.
    struct Candidate {
        std::size_t chunk;
        std::size_t offset;
    };

    // Follows the NAL units of one PES's payload across packets.
    struct NalSearch {
        enum class Verdict { undecided, keyFrame, notKeyFrame };
        int zeros = 0;
        bool headerNext = false;
        std::size_t bytesSeen = 0;
        Verdict verdict = Verdict::undecided;

        void feed(std::span<const std::byte> bytes);
    };

    void handlePacket(std::span<const std::byte> packet, std::size_t offset);
    void tableDone(std::uint16_t pid);
    void searchVideo(bool unitStart, std::span<const std::byte> payload, std::size_t offset);
    void keyFrameAt(Candidate at);
    void trimTo(Candidate at);
    void dropKept();
    void forgetVideo();

    std::size_t limit_;
    Table pat_;
    Table pmt_;
    std::optional<std::uint16_t> pmtPid_;
    std::optional<std::uint16_t> videoPid_;

    std::deque<Chunk> kept_;
    std::size_t frontOffset_ = 0;  // the first kept chunk's bytes before it are not kept
    std::size_t keptBytes_ = 0;
    bool keeping_ = false;  // kept_ starts at a key frame
    std::uint64_t keyFramesFound_ = 0;
    std::optional<Candidate> candidate_;
    NalSearch search_;
};

}  // namespace kavra::view
