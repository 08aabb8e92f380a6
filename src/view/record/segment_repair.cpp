#include "view/record/segment_repair.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "shared/base/error_text.hpp"
#include "shared/base/log.hpp"
#include "shared/base/unique_fd.hpp"
#include "view/record/segment_index.hpp"
#include "view/stream/packet_framer.hpp"
#include "view/stream/stream_start.hpp"

namespace kavra::view {
namespace {

using namespace std::chrono;

constexpr std::size_t readBytes = 256 * 1024;
// Timestamps count 90 kHz ticks modulo 2^33.
constexpr std::int64_t ticksPerMillisecond = 90;
constexpr std::int64_t timestampCycle = std::int64_t{1} << 33;
// PES starts remembered to find a key frame's timestamp: the key frame is decided within
// keyFrameSearchBytes of its start, a few packets.
constexpr std::size_t recentStarts = 16;

unsigned at(std::span<const std::byte> bytes, std::size_t i) { return std::to_integer<unsigned>(bytes[i]); }

std::int64_t timestampAt(std::span<const std::byte> p) {
    return (static_cast<std::int64_t>((at(p, 0) >> 1) & 0x07) << 30) | (static_cast<std::int64_t>(at(p, 1)) << 22) |
           (static_cast<std::int64_t>(at(p, 2) >> 1) << 15) | (static_cast<std::int64_t>(at(p, 3)) << 7) |
           static_cast<std::int64_t>(at(p, 4) >> 1);
}

// The decoding time of the PES that starts in `packet`, or its presentation time when it
// has none: decoding order is the file's order, so these do not run backwards with
// reordered frames.
std::optional<std::int64_t> pesTimestamp(std::span<const std::byte> packet) {
    const unsigned control = (at(packet, 3) >> 4) & 0x3;
    std::size_t start = 4;
    if (control & 0x2) start += 1 + at(packet, 4);
    if (!(control & 0x1) || start + 14 > packet.size()) return std::nullopt;
    const auto pes = packet.subspan(start);
    if (at(pes, 0) != 0 || at(pes, 1) != 0 || at(pes, 2) != 1) return std::nullopt;
    const unsigned flags = at(pes, 7) >> 6;
    if (flags == 3 && pes.size() >= 19) return timestampAt(pes.subspan(14));
    if (flags & 2) return timestampAt(pes.subspan(9));
    return std::nullopt;
}

// `to` - `from` in milliseconds, across the timestamps' wrap either way.
milliseconds timestampDistance(std::int64_t from, std::int64_t to) {
    std::int64_t ticks = (to - from) % timestampCycle;
    if (ticks < 0) ticks += timestampCycle;
    if (ticks >= timestampCycle / 2) ticks -= timestampCycle;
    return milliseconds{ticks / ticksPerMillisecond};
}

struct FoundKeyFrame {
    std::uint64_t offset;
    std::optional<std::int64_t> timestamp;
};

// Reads a segment's packets (resyncing over garbage) into a StreamStart, one packet at a
// time so that two key frames close together are both seen, and notes where key frames
// start and the video's timestamps.
class KeyFrameScan : public ChunkSink {
public:
    // The tables from the start of the file, so that the video's PID is known; then the
    // media from `from` on.
    void scan(int fd, std::uint64_t from, std::uint64_t size) {
        if (from > 0) {
            tablesOnly_ = true;
            read(fd, 0, from);
            tablesOnly_ = false;
        }
        read(fd, from, size);
    }

    const std::vector<FoundKeyFrame>& keyFrames() const { return keyFrames_; }
    std::optional<std::int64_t> firstTimestamp() const { return firstTimestamp_; }
    std::optional<std::int64_t> lastTimestamp() const { return lastTimestamp_; }

    void publish(const Chunk& chunk) override {
        // Every byte before this chunk was either published or skipped.
        const std::uint64_t chunkAt = base_ + published_ + framer_->bytesSkipped();
        published_ += chunk->size;
        const auto bytes = chunk->bytes();
        for (std::size_t i = 0; i + packetBytes <= bytes.size() && !(tablesOnly_ && start_.videoPid()); i += packetBytes) {
            take(bytes.subspan(i, packetBytes), chunkAt + i);
        }
    }

private:
    void read(int fd, std::uint64_t from, std::uint64_t to) {
        PacketFramer framer;
        framer_ = &framer;
        base_ = from;
        published_ = 0;
        std::vector<std::byte> buffer(readBytes);
        for (std::uint64_t offset = from; offset < to && !(tablesOnly_ && start_.videoPid());) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(readBytes, to - offset));
            const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            framer.push(std::span(buffer).first(static_cast<std::size_t>(n)), *this);
            offset += static_cast<std::uint64_t>(n);
        }
        // The framer holds a last packet until the next one confirms it; the file's end does.
        const std::array<std::byte, 1> sync{syncByte};
        if (!(tablesOnly_ && start_.videoPid())) framer.push(sync, *this);
        framer_ = nullptr;
    }

    void take(std::span<const std::byte> packet, std::uint64_t offset) {
        const auto pid = static_cast<std::uint16_t>(((at(packet, 1) & 0x1F) << 8) | at(packet, 2));
        const bool unitStart = (at(packet, 1) & 0x40) != 0;
        if (start_.videoPid() == pid && unitStart) {
            const auto timestamp = pesTimestamp(packet);
            starts_.push_back({offset, timestamp});
            if (starts_.size() > recentStarts) starts_.pop_front();
            if (timestamp) {
                if (!firstTimestamp_) firstTimestamp_ = timestamp;
                lastTimestamp_ = timestamp;
            }
        }
        const std::uint64_t before = start_.keyFramesFound();
        start_.take(makeChunk(packet));
        if (start_.keyFramesFound() == before) return;
        FoundKeyFrame found{offset + packetBytes - start_.keptBytes(), std::nullopt};
        for (const auto& s : starts_) {
            if (s.offset == found.offset) found.timestamp = s.timestamp;
        }
        keyFrames_.push_back(found);
    }

    // Nothing past a few key frames' worth needs keeping: only where they start counts.
    StreamStart start_{64 * 1024};
    PacketFramer* framer_ = nullptr;
    std::uint64_t base_ = 0;
    std::uint64_t published_ = 0;
    bool tablesOnly_ = false;
    std::deque<FoundKeyFrame> starts_;
    std::vector<FoundKeyFrame> keyFrames_;
    std::optional<std::int64_t> firstTimestamp_;
    std::optional<std::int64_t> lastTimestamp_;
};

bool fits(const std::vector<IndexEntry>& lines, const IndexEntry& next, std::uint64_t size) {
    return next.offset <= size && (lines.empty() || (lines.back().kind != IndexEntry::Kind::end &&
                                                     next.offset >= lines.back().offset && next.time >= lines.back().time));
}

// The index's lines that can stand: whole, in order, within the file, none after the
// end. Sets `whole` when that is every line there was.
std::vector<IndexEntry> goodLines(std::string_view text, std::uint64_t size, bool& whole) {
    std::vector<IndexEntry> lines;
    whole = true;
    // Nearly every index at start is whole: read it in one go.
    if (text.empty() || text.back() == '\n') {
        if (auto all = parseIndex(text)) {
            for (const auto& entry : *all) {
                if (!fits(lines, entry, size)) break;
                lines.push_back(entry);
            }
            if (lines.size() == all->size()) return lines;
            lines.clear();
        }
    }
    while (!text.empty()) {
        const auto newline = text.find('\n');
        const auto entry = newline == std::string_view::npos ? std::nullopt : parseIndex(text.substr(0, newline + 1));
        if (!entry || entry->size() != 1 || !fits(lines, entry->front(), size)) {
            whole = false;
            break;
        }
        lines.push_back(entry->front());
        text.remove_prefix(newline + 1);
    }
    return lines;
}

std::string indexText(const std::vector<IndexEntry>& lines) {
    std::string text;
    for (const auto& line : lines) text += indexLine(line);
    return text;
}

// Writes the index whole under another name first, so that a crash now leaves the old.
std::optional<Error> replaceIndex(const std::string& path, const std::string& text) {
    const std::string part = path + ".part";
    UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return Error{errnoText(errno)};
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error{errnoText(errno)};
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.get()) != 0 || ::rename(part.c_str(), path.c_str()) != 0) return Error{errnoText(errno)};
    return std::nullopt;
}

}  // namespace

std::string repairSegment(const std::string& mediaPath, WallTime nameTime) {
    struct stat status {};
    if (::stat(mediaPath.c_str(), &status) != 0) return "cannot read it: " + errnoText(errno);
    std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
    std::string done;
    UniqueFd media;
    if (const std::uint64_t partial = size % packetBytes; partial != 0) {
        media.reset(::open(mediaPath.c_str(), O_RDWR | O_CLOEXEC));
        if (!media || ::ftruncate(media.get(), static_cast<off_t>(size - partial)) != 0)
            return "cannot cut it to whole packets: " + errnoText(errno);
        size -= partial;
        done = "cut " + std::to_string(partial) + " bytes of a packet";
    }

    const std::string indexPath = indexPathOf(mediaPath);
    const std::optional<std::string> text = readIndexText(indexPath);
    bool whole = false;
    std::vector<IndexEntry> lines = goodLines(text.value_or(""), size, whole);
    const bool ended = !lines.empty() && lines.back().kind == IndexEntry::Kind::end;
    std::string why;
    if (!text) why = "index missing";
    else if (!whole) why = "index damaged or past the file";
    else if (!ended && (lines.empty() || lines.back().offset < size)) why = "unfinished";
    if (why.empty()) return done;

    if (!media) media.reset(::open(mediaPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!media) return done + (done.empty() ? "" : "; ") + "cannot read it: " + errnoText(errno);
    const std::uint64_t resume = lines.empty() ? 0 : lines.back().offset;
    KeyFrameScan scan;
    scan.scan(media.get(), resume, size);

    // Timestamps count from the last time known, at the first timestamp seen after it.
    WallTime last = lines.empty() ? nameTime : lines.back().time;
    std::optional<std::int64_t> reference = lines.empty() ? std::nullopt : scan.firstTimestamp();
    const WallTime referenceTime = last;
    auto timeOf = [&](std::optional<std::int64_t> timestamp) {
        if (timestamp && !reference) reference = timestamp;
        if (timestamp) last = std::max(last, referenceTime + timestampDistance(*reference, *timestamp));
        return last;
    };
    const bool keyFrameAtResume = !lines.empty() && lines.back().kind == IndexEntry::Kind::keyFrame;
    std::size_t found = 0;
    for (const auto& keyFrame : scan.keyFrames()) {
        if (keyFrame.offset < resume || (keyFrame.offset == resume && keyFrameAtResume)) continue;
        lines.push_back({IndexEntry::Kind::keyFrame, keyFrame.offset, timeOf(keyFrame.timestamp)});
        ++found;
    }
    lines.push_back({IndexEntry::Kind::end, size, timeOf(scan.lastTimestamp())});
    if (const auto error = replaceIndex(indexPath, indexText(lines)))
        return done + (done.empty() ? "" : "; ") + "cannot write its index: " + error->text;
    return done + (done.empty() ? "" : "; ") + why + ": index made again after byte " + std::to_string(resume) +
           ", key frames found: " + std::to_string(found);
}

std::size_t repairRecordings(const std::string& directory) {
    std::size_t repaired = 0;
    for (const SegmentOnDisk& segment : segmentsOnDisk(directory)) {
        const std::string what = repairSegment(segment.mediaPath, segment.start);
        if (what.empty()) continue;
        logEvent("Recording repaired:", segment.mediaPath + ":", what);
        ++repaired;
    }
    return repaired;
}

}  // namespace kavra::view
