/*
 * Keeps what a decoder needs to join a transport stream midway: the latest PAT and PMT, and the
 * chunks from the last IDR frame on. A chunk is stored first and then read packet by packet: the
 * PAT gives the PMT's PID, the PMT gives the video's PID, and the video's packets are searched for
 * an IDR slice. A PES start stays a candidate until its search is decided, and a key frame trims
 * the store to begin at it. Past the byte limit the store is given up until the next key frame,
 * and a snapshot holds the tables alone.
 */
#include "view/stream/stream_start.hpp"

#include "view/stream/packet_framer.hpp"

namespace kavra::view {
namespace {

constexpr std::uint16_t patPid = 0;
constexpr std::uint8_t patTableId = 0x00;
constexpr std::uint8_t pmtTableId = 0x02;
constexpr std::uint8_t h264StreamType = 0x1B;
constexpr int idrSlice = 5;
// Slice NAL types other than IDR: non-IDR and the data partitions.
constexpr int firstSliceType = 1;
constexpr int lastPartitionType = 4;
// A section is at most 1024 bytes after its length field.
constexpr std::size_t longestSection = 3 + 1021;

unsigned at(std::span<const std::byte> bytes, std::size_t i) { return std::to_integer<unsigned>(bytes[i]); }

// The payload is a view into the packet's own bytes, so it must not outlive them; it stays empty
// when the packet carries none.
struct Packet {
    std::uint16_t pid = 0;
    bool unitStart = false;
    std::span<const std::byte> payload;
};

// The header of one packet; an adaptation field longer than the packet leaves no payload.
Packet parsePacket(std::span<const std::byte> p) {
    Packet packet;
    packet.unitStart = (at(p, 1) & 0x40) != 0;
    packet.pid = static_cast<std::uint16_t>(((at(p, 1) & 0x1F) << 8) | at(p, 2));
    const unsigned control = (at(p, 3) >> 4) & 0x3;
    std::size_t start = 4;
    // The length byte does not count itself: a field of length 7 puts the payload at 4 + 1 + 7 =
    // 12.
    if (control & 0x2) start += 1 + at(p, 4);
    if ((control & 0x1) && start < p.size()) packet.payload = p.subspan(start);
    return packet;
}

// The section's bytes between its 8-byte header and its CRC; empty if malformed.
std::span<const std::byte> sectionBody(std::span<const std::byte> section, std::uint8_t tableId) {
    // Twelve bytes are the 8-byte header and the 4-byte CRC. A PAT with one program has a length
    // field of 13, so 16 bytes in all and a body of 4.
    if (section.size() < 12 || at(section, 0) != tableId) return {};
    const std::size_t length = 3 + (((at(section, 1) & 0x0F) << 8) | at(section, 2));
    if (length < 12 || length > section.size()) return {};
    return section.subspan(8, length - 12);
}

// The PMT PID of the first program the PAT lists.
std::optional<std::uint16_t> pmtPidOf(std::span<const std::byte> section) {
    const auto body = sectionBody(section, patTableId);
    for (std::size_t i = 0; i + 4 <= body.size(); i += 4) {
        const unsigned program = (at(body, i) << 8) | at(body, i + 1);
        // Program number 0 gives the network PID, not a PMT, and is passed over.
        if (program != 0) return static_cast<std::uint16_t>(((at(body, i + 2) & 0x1F) << 8) | at(body, i + 3));
    }
    return std::nullopt;
}

// The PID of the first H.264 stream the PMT lists.
std::optional<std::uint16_t> videoPidOf(std::span<const std::byte> section) {
    const auto body = sectionBody(section, pmtTableId);
    if (body.size() < 4) return std::nullopt;
    // The body opens with the PCR PID and the length of the program's descriptors, which lie
    // before the first stream entry.
    std::size_t i = 4 + (((at(body, 2) & 0x0F) << 8) | at(body, 3));
    while (i + 5 <= body.size()) {
        const unsigned type = at(body, i);
        const auto pid = static_cast<std::uint16_t>(((at(body, i + 1) & 0x1F) << 8) | at(body, i + 2));
        if (type == h264StreamType) return pid;
        // An entry is five bytes and then its own descriptors, whose length is in the last two of
        // the five.
        i += 5 + (((at(body, i + 3) & 0x0F) << 8) | at(body, i + 4));
    }
    return std::nullopt;
}

// The elementary stream's bytes after the PES header of a PES start; empty when the
// header does not fit this packet or is no PES header.
std::span<const std::byte> pesData(std::span<const std::byte> payload) {
    if (payload.size() < 9 || at(payload, 0) != 0 || at(payload, 1) != 0 || at(payload, 2) != 1) return {};
    // Byte 8 counts the header bytes after it: with a PTS alone it is 5, and the data starts at
    // 14.
    const std::size_t start = 9 + at(payload, 8);
    if (start >= payload.size()) return {};
    return payload.subspan(start);
}

}  // namespace

// Gathers one table over as many packets as it takes and returns true on the packet that completes
// it. `whole` keeps the previous table until then, so a snapshot does not see a half-built one.
bool StreamStart::Table::add(std::span<const std::byte> packet, bool unitStart, std::span<const std::byte> payload) {
    if (unitStart) {
        if (payload.empty()) return false;
        const std::size_t pointer = at(payload, 0);
        // The pointer skips the tail of an earlier section. It may reach exactly to the payload's
        // end; the section then starts with the next packet.
        if (1 + pointer > payload.size()) return false;
        packets.clear();
        section.clear();
        assembling = true;
        payload = payload.subspan(1 + pointer);
    } else if (!assembling) {
        return false;
    }
    // The packets are kept as they came, to be sent again; the section beside them is only for
    // parsing.
    packets.insert(packets.end(), packet.begin(), packet.end());
    section.insert(section.end(), payload.begin(), payload.end());
    if (section.size() < 3) return false;
    const std::size_t length = 3 + (((at(section, 1) & 0x0F) << 8) | at(section, 2));
    // The 12-bit length can claim up to 4095 bytes. Giving up here bounds the buffers, and packets
    // are ignored until the next unit start.
    if (length > longestSection) {
        assembling = false;
        return false;
    }
    if (section.size() < length) return false;
    // Stuffing may follow the section in its last packet.
    section.resize(length);
    whole = makeChunk(packets);
    assembling = false;
    return true;
}

void StreamStart::Table::clear() {
    packets.clear();
    section.clear();
    assembling = false;
    whole.reset();
}

// The count of zeros and the pending header outlive a call, so a start code split between two
// packets is still found. Once there is a verdict, further bytes are ignored.
void StreamStart::NalSearch::feed(std::span<const std::byte> bytes) {
    for (std::byte b : bytes) {
        if (verdict != Verdict::undecided) return;
        // Exactly keyFrameSearchBytes bytes are examined; the one after them settles it as no key
        // frame.
        if (bytesSeen++ == keyFrameSearchBytes) {
            verdict = Verdict::notKeyFrame;
            return;
        }
        const unsigned value = std::to_integer<unsigned>(b);
        if (headerNext) {
            headerNext = false;
            // The low five bits are the type: 0x65 gives 5, an IDR slice, and 0x41 gives 1,
            // another slice. Others, such as 0x67, a parameter set of type 7, decide nothing and
            // the search goes on.
            const int type = static_cast<int>(value & 0x1F);
            if (type == idrSlice) verdict = Verdict::keyFrame;
            else if (type >= firstSliceType && type <= lastPartitionType) verdict = Verdict::notKeyFrame;
            continue;
        }
        if (value == 0) {
            ++zeros;
        } else {
            // Two or more zeros before the 1 covers both the three-byte and the four-byte start
            // code.
            headerNext = value == 1 && zeros >= 2;
            zeros = 0;
        }
    }
}

StreamStart::StreamStart(std::size_t keptBytesLimit) : limit_(keptBytesLimit) {}

void StreamStart::take(const Chunk& chunk) {
    // Stored before its packets are read, because a candidate names its chunk as the last one in
    // kept_.
    kept_.push_back(chunk);
    keptBytes_ += chunk->size;
    const auto bytes = chunk->bytes();
    for (std::size_t offset = 0; offset + packetBytes <= bytes.size(); offset += packetBytes) {
        handlePacket(bytes.subspan(offset, packetBytes), offset);
    }
    // A limit passed between key frames ends the keeping altogether: a run with a gap in it could
    // not be decoded from its start.
    if (keeping_ && keptBytes_ > limit_) keeping_ = false;
    if (keeping_) return;
    // A PES start still being looked at is kept: it may be the next key frame.
    if (candidate_) {
        trimTo(*candidate_);
    } else {
        dropKept();
    }
}

void StreamStart::handlePacket(std::span<const std::byte> packet, std::size_t offset) {
    if (packet[0] != syncByte) return;
    const Packet p = parsePacket(packet);
    if (p.pid == patPid) {
        if (pat_.add(packet, p.unitStart, p.payload)) tableDone(p.pid);
    } else if (pmtPid_ && p.pid == *pmtPid_) {
        if (pmt_.add(packet, p.unitStart, p.payload)) tableDone(p.pid);
    } else if (videoPid_ && p.pid == *videoPid_) {
        searchVideo(p.unitStart, p.payload, offset);
    }
}

// Tables repeat all the time in a stream, so only a changed PID has an effect; otherwise the kept
// media stays. A new PMT PID also voids the old PMT and the video found through it.
void StreamStart::tableDone(std::uint16_t pid) {
    if (pid == patPid) {
        const auto pmtPid = pmtPidOf(pat_.section);
        if (pmtPid != pmtPid_) {
            pmtPid_ = pmtPid;
            pmt_.clear();
            forgetVideo();
        }
        return;
    }
    const auto videoPid = videoPidOf(pmt_.section);
    if (videoPid != videoPid_) {
        // Must come before the assignment, since it clears videoPid_.
        forgetVideo();
        videoPid_ = videoPid;
    }
}

void StreamStart::searchVideo(bool unitStart, std::span<const std::byte> payload, std::size_t offset) {
    if (unitStart) {
        // A new PES before the last one was decided: that one was no key frame.
        candidate_ = Candidate{kept_.size() - 1, offset};
        search_ = NalSearch{};
        payload = pesData(payload);
        // Without a readable PES header the start cannot be judged, so it is dropped as a
        // candidate at once.
        if (payload.empty()) search_.verdict = NalSearch::Verdict::notKeyFrame;
    } else if (!candidate_) {
        return;
    }
    search_.feed(payload);
    switch (search_.verdict) {
    case NalSearch::Verdict::undecided:
        return;
    case NalSearch::Verdict::keyFrame:
        keyFrameAt(*candidate_);
        break;
    case NalSearch::Verdict::notKeyFrame:
        break;
    }
    candidate_.reset();
}

// If the key frame starts in the third packet of a seven-packet chunk, the offset is 376 and 1316
// - 376 = 940 bytes stay counted.
void StreamStart::keyFrameAt(Candidate at) {
    trimTo(at);
    keeping_ = true;
    ++keyFramesFound_;
}

// Takes its argument by value, because it may be a copy of candidate_, which is changed at the
// end. keptBytes_ leaves out the first frontOffset_ bytes of the front chunk, so these are not
// subtracted twice.
void StreamStart::trimTo(Candidate at) {
    for (std::size_t i = 0; i < at.chunk; ++i) {
        keptBytes_ -= kept_.front()->size - frontOffset_;
        frontOffset_ = 0;
        kept_.pop_front();
    }
    keptBytes_ -= at.offset - frontOffset_;
    frontOffset_ = at.offset;
    // Chunks left from the front, so the candidate's index moves down with them.
    if (candidate_) candidate_->chunk -= at.chunk;
}

void StreamStart::dropKept() {
    kept_.clear();
    frontOffset_ = 0;
    keptBytes_ = 0;
}

// What was kept goes at the end of the chunk being taken.
void StreamStart::forgetVideo() {
    videoPid_.reset();
    candidate_.reset();
    keeping_ = false;
}

// Makes ready for a new stream. The byte limit and the count of key frames found stay as they are.
void StreamStart::reset() {
    pat_.clear();
    pmt_.clear();
    pmtPid_.reset();
    forgetVideo();
    dropKept();
}

// The order is the one a decoder needs: PAT, PMT, then media. Only a front chunk that was cut into
// is made anew, from frontOffset_ on; the others go out as they were taken.
std::vector<Chunk> StreamStart::snapshot() const {
    std::vector<Chunk> chunks;
    if (!pat_.whole) return chunks;
    chunks.push_back(pat_.whole);
    if (!pmt_.whole) return chunks;
    chunks.push_back(pmt_.whole);
    if (!keeping_) return chunks;
    for (std::size_t i = 0; i < kept_.size(); ++i) {
        if (i == 0 && frontOffset_ > 0) {
            if (frontOffset_ < kept_[0]->size) chunks.push_back(makeChunk(kept_[0]->bytes().subspan(frontOffset_)));
        } else {
            chunks.push_back(kept_[i]);
        }
    }
    return chunks;
}

}  // namespace kavra::view
