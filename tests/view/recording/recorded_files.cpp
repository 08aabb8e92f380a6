#include "view/recording/recorded_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <regex>
#include <sstream>

#include "shared/zeroconf/mdns/peer_link.hpp"
#include "support/files.hpp"

namespace kavra::testing {

namespace fs = std::filesystem;

std::vector<fs::path> segmentsIn(const fs::path& folder) {
    std::vector<fs::path> segments;
    std::error_code error;
    // With the error code a folder that does not exist gives an empty result instead of an
    // exception, so a test can poll before the first segment is made.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".ts") segments.push_back(entry.path());
    }
    std::sort(segments.begin(), segments.end());
    return segments;
}

std::optional<std::int64_t> nameTime(const fs::path& segment) {
    static const std::regex pattern(R"(^[a-z0-9-]+_(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})\.(\d{3})Z$)");
    // stem() drops only the last extension, so the milliseconds after the earlier dot stay in the
    // text to match.
    const std::string stem = segment.stem().string();
    std::smatch m;
    if (!std::regex_match(stem, m, pattern)) return std::nullopt;
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0: 2026 becomes 126 and December 11.
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    // timegm reads the fields as UTC, where mktime would apply the machine's time zone.
    return static_cast<std::int64_t>(::timegm(&tm)) * 1000 + std::stoi(m[7]);
}

std::optional<std::vector<IndexLine>> parseIndexText(const std::string& text, std::string& why) {
    static const std::regex pattern(R"(^([kme]) (\d+) (\d+)$)");
    std::vector<IndexLine> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, pattern)) {
            why = "line \"" + line + "\"";
            return std::nullopt;
        }
        lines.push_back({m.str(1)[0], std::stoull(m[2]), std::stoll(m[3])});
    }
    // getline also returns a last line that has no newline, and a number cut short still matches
    // the pattern: "k 376 17" could be the start of a longer time. Empty text passes and gives no
    // lines.
    if (!text.empty() && text.back() != '\n') {
        why = "no newline at the end";
        return std::nullopt;
    }
    return lines;
}

std::vector<IndexLine> indexOf(const fs::path& segment) {
    fs::path index = segment;
    index.replace_extension(".idx");
    std::string why;
    // The reason is dropped here: a line caught half written gives an empty result, and a polling
    // caller simply asks again.
    return parseIndexText(readFile(index), why).value_or(std::vector<IndexLine>{});
}

std::size_t linesOfKind(const std::vector<IndexLine>& lines, char kind) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [kind](const IndexLine& line) { return line.kind == kind; }));
}

namespace {

// The payload is a view into the bytes given to packetAt, which must outlive it.
struct Packet {
    std::uint16_t pid;
    bool unitStart;
    std::string_view payload;
};

// Takes one packet apart without checking bounds, so a whole packet must lie at the offset. The
// PID is 13 bits over two bytes: 0x41 0x00 after the sync byte gives PID 256 with the unit start
// flag set.
Packet packetAt(const std::string& bytes, std::size_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    Packet packet{static_cast<std::uint16_t>(((p[1] & 0x1f) << 8) | p[2]), (p[1] & 0x40) != 0, {}};
    std::size_t start = 4;
    // The field's length byte does not count itself: a length of 7 puts the payload at 4 + 1 + 7 =
    // 12, and 183 puts it at 188, which leaves none.
    if (p[3] & 0x20) start += 1 + p[4];  // adaptation field
    if ((p[3] & 0x10) && start < packetSize)
        packet.payload = std::string_view(bytes).substr(offset + start, packetSize - start);
    return packet;
}

// Goes through unsigned char so that bytes from 0x80 up do not turn negative in the shifts; an
// index past the end reads as 0.
unsigned byteAt(std::string_view text, std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
}

// The section of a table packet, past its pointer field.
std::string_view sectionOf(const Packet& packet) {
    if (packet.payload.empty()) return {};
    const std::size_t pointer = byteAt(packet.payload, 0);
    // The pointer byte says how many bytes to skip after itself, so 0 means the section starts at
    // 1. The min keeps substr from throwing when the pointer leads past the payload.
    return packet.payload.substr(std::min(packet.payload.size(), 1 + pointer));
}

// The PMT's PID from a PAT section: its first program other than the network's (0).
std::optional<std::uint16_t> pmtPidOf(std::string_view pat) {
    if (byteAt(pat, 0) != 0x00) return std::nullopt;
    // The section length counts from the fourth byte and includes the 4-byte CRC, which is taken
    // off here. With one program it is 13, so the end is 3 + 13 - 4 = 12 and the loop reads the
    // single entry at 8.
    const std::size_t end =
        std::min<std::size_t>(pat.size(), 3 + (((byteAt(pat, 1) & 0x0f) << 8) | byteAt(pat, 2))) - 4;
    for (std::size_t i = 8; i + 4 <= end; i += 4) {
        const unsigned program = (byteAt(pat, i) << 8) | byteAt(pat, i + 1);
        if (program != 0) return static_cast<std::uint16_t>(((byteAt(pat, i + 2) & 0x1f) << 8) | byteAt(pat, i + 3));
    }
    return std::nullopt;
}

// The PID of the H.264 stream (stream type 0x1b) that a PMT section names.
std::optional<std::uint16_t> videoPidOf(std::string_view pmt) {
    if (byteAt(pmt, 0) != 0x02) return std::nullopt;
    const std::size_t end =
        std::min<std::size_t>(pmt.size(), 3 + (((byteAt(pmt, 1) & 0x0f) << 8) | byteAt(pmt, 2))) - 4;
    // The streams follow the program's descriptors, whose length is in bytes 10 and 11; each
    // stream entry is 5 bytes plus its own descriptors.
    std::size_t i = 12 + (((byteAt(pmt, 10) & 0x0f) << 8) | byteAt(pmt, 11));
    for (; i + 5 <= end; i += 5 + (((byteAt(pmt, i + 3) & 0x0f) << 8) | byteAt(pmt, i + 4))) {
        if (byteAt(pmt, i) == 0x1b)
            return static_cast<std::uint16_t>(((byteAt(pmt, i + 1) & 0x1f) << 8) | byteAt(pmt, i + 2));
    }
    return std::nullopt;
}

}  // namespace

// An ASSERT returns from this function only, so a caller goes on after a failure. The layout
// checks are ASSERTs because later steps build on them; the checks on single index lines are
// EXPECTs, so one run reports all the bad ones.
void expectWholeSegment(const fs::path& segment) {
    SCOPED_TRACE(segment.string());
    const std::string bytes = readFile(segment);
    fs::path indexPath = segment;
    indexPath.replace_extension(".idx");
    const std::string indexText = readFile(indexPath);

    // Room for the PAT, the PMT and one video packet, which the reads at fixed offsets below need.
    ASSERT_GE(bytes.size(), 3 * packetSize);
    ASSERT_EQ(bytes.size() % packetSize, 0u) << bytes.size();
    for (std::size_t at = 0; at < bytes.size(); at += packetSize)
        ASSERT_EQ(bytes[at], 0x47) << "no sync byte at " << at;

    // The tables: one packet each for this stream.
    const Packet pat = packetAt(bytes, 0);
    ASSERT_EQ(pat.pid, 0) << "the segment does not start with the PAT";
    ASSERT_TRUE(pat.unitStart);
    const auto pmtPid = pmtPidOf(sectionOf(pat));
    ASSERT_TRUE(pmtPid.has_value());
    const Packet pmt = packetAt(bytes, packetSize);
    ASSERT_EQ(pmt.pid, *pmtPid) << "the PAT is not followed by its PMT";
    const auto videoPid = videoPidOf(sectionOf(pmt));
    ASSERT_TRUE(videoPid.has_value()) << "the PMT names no H.264 stream";

    std::string why;
    const auto index = parseIndexText(indexText, why);
    ASSERT_TRUE(index.has_value()) << why << " in\n" << indexText;
    ASSERT_FALSE(index->empty());
    const IndexLine& first = index->front();
    EXPECT_EQ(first.kind, 'k') << indexText;
    EXPECT_EQ(first.offset, 2 * packetSize) << "the key frame does not follow the tables";
    EXPECT_EQ(std::optional<std::int64_t>(first.milliseconds), nameTime(segment)) << indexText;
    const IndexLine* previous = &first;
    for (const IndexLine& line : *index) {
        // An offset equal to the file's size is allowed; a k line there has no packet to look at,
        // so the check below passes over it.
        EXPECT_LE(line.offset, bytes.size()) << line.kind << " " << line.offset;
        EXPECT_GE(line.offset, previous->offset) << line.kind << " " << line.offset;
        EXPECT_GE(line.milliseconds, previous->milliseconds) << line.kind << " " << line.offset;
        if (line.kind == 'k' && line.offset < bytes.size()) {
            EXPECT_EQ(line.offset % packetSize, 0u) << line.offset;
            // A misaligned offset has been reported but does not stop the loop, so it is rounded
            // down to keep packetAt inside a whole packet: 400 becomes 376.
            const Packet at = packetAt(bytes, line.offset - line.offset % packetSize);
            EXPECT_TRUE(at.pid == *videoPid && at.unitStart) << "no video PES starts at k " << line.offset;
        }
        previous = &line;
    }
}

namespace {

// ffprobe's csv output gives a stream once for its program and once alone, and ends a
// frame's line with its side data's empty fields: the first line, without those.
std::string firstLineOf(const std::string& output) {
    // Turns "1,I,," into "1,I" and skips lines left empty; with no other line, the output comes
    // back unchanged.
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == ',') line.pop_back();
        if (!line.empty()) return line;
    }
    return output;
}

}  // namespace

std::string probedCodec(const fs::path& segment) {
    // Standard error is merged in, so a failed probe returns its message and the caller's
    // comparison shows it.
    const Outcome probe = runCommand(
        "timeout 60 ffprobe -v error -select_streams v:0 -show_entries stream=codec_name "
        "-of csv=p=0 '" +
        segment.string() + "' 2>&1");
    return firstLineOf(probe.output);
}

std::string vlcCopied(const fs::path& segment) {
    // The segment comes on standard input, opened as root: the recording's folder is not
    // nobody's to read.
    const TempDir dir;
    const fs::path copy = dir.path() / "copy.ts";
    runCommand("chown nobody '" + dir.path().string() + "'");
    const Outcome vlc = runCommand("timeout 60 runuser -u nobody -- env HOME='" + dir.path().string() +
                                   "' vlc -I dummy --play-and-exit - --sout '#std{access=file,mux=ts,dst=" +
                                   copy.string() + "}' < '" + segment.string() + "' 2>&1");
    if (!fs::exists(copy)) return "VLC copied nothing (" + std::to_string(vlc.status) + "): " + vlc.output;
    const Outcome probe = runCommand(
        "timeout 60 ffprobe -v error -select_streams v:0 -count_packets -show_entries "
        "stream=codec_name,nb_read_packets -of csv=p=0 '" +
        copy.string() + "' 2>&1");
    return firstLineOf(probe.output);
}

double ffplayPlayed(const fs::path& segment, int seconds, std::string& said) {
    const Outcome play = runCommand(
        "SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy timeout 60 ffplay -autoexit -an -stats -loglevel info -t " +
        std::to_string(seconds) + " '" + segment.string() + "' 2>&1");
    said = play.output;
    if (play.status != 0) return 0;
    // Its status lines, each ended by a carriage return, start with the clock.
    static const std::regex status(R"((?:^|[\r\n])\s*(\d+\.\d+) M-V)");
    std::optional<double> first;
    double last = 0;
    for (auto it = std::sregex_iterator(said.begin(), said.end(), status); it != std::sregex_iterator(); ++it) {
        last = std::stod((*it)[1].str());
        if (!first) first = last;
    }
    return first ? last - *first : 0;
}

std::string probedFirstFrame(const fs::path& segment) {
    // The interval %+#1 stops ffprobe after one packet from the start, so a long or still growing
    // file is not read through.
    const Outcome probe = runCommand(
        "timeout 60 ffprobe -v error -select_streams v:0 -read_intervals %+#1 "
        "-show_entries frame=key_frame,pict_type -of csv=p=0 '" +
        segment.string() + "' 2>&1");
    return firstLineOf(probe.output);
}

}  // namespace kavra::testing
