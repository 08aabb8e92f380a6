// What a recording on disk holds, read the way a player or an owner would read it: a
// camera's segments by name, the transport stream's packets and tables, the index's lines
// parsed from their text, and what ffprobe makes of a segment. The system tests of
// recording judge kavra-view's files with these, independently of the code that wrote them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavra::testing {

inline constexpr std::size_t packetSize = 188;

// The .ts files in a camera's folder, sorted by name (so by their first key frame's time).
std::vector<std::filesystem::path> segmentsIn(const std::filesystem::path& folder);

// The UTC time in a segment's name ("ID_20261217T210405.123Z.ts"), in milliseconds since
// the Unix epoch; nullopt for another name.
std::optional<std::int64_t> nameTime(const std::filesystem::path& segment);

struct IndexLine {
    char kind;  // 'k', 'm' or 'e'
    std::uint64_t offset;
    std::int64_t milliseconds;
};

// Every line of an .idx text; nullopt, with `why` set, when a line is not
// "KIND OFFSET MILLISECONDS" with KIND one of k, m, e.
std::optional<std::vector<IndexLine>> parseIndexText(const std::string& text, std::string& why);

// The index lines beside `segment`, or none while they cannot be read or parsed.
std::vector<IndexLine> indexOf(const std::filesystem::path& segment);
std::size_t linesOfKind(const std::vector<IndexLine>& lines, char kind);

// Checks that a finished segment's .ts and .idx (beside it) hold what a player and a seek
// need: whole packets, the PAT, then the PMT it names, then a packet that starts a PES of
// the PMT's H.264 stream at the first key frame line; every k line at such a packet; index
// lines that parse, offsets within the file and never going back, times that never run
// backwards, the first line a k line at the name's time. Failures are GoogleTest failures.
void expectWholeSegment(const std::filesystem::path& segment);

// ffprobe's view of a segment (or of a URL): the video stream's codec, and the first video frame decoded
// from the file's start ("1,I" for a key frame); ffprobe's error when it fails.
std::string probedCodec(const std::filesystem::path& segment);
std::string probedFirstFrame(const std::filesystem::path& segment);

// VLC, as users run it (unprivileged: it refuses root), reading a segment and copying what
// it demuxed into a new TS file: that copy's video codec and frame count as ffprobe gives
// them ("h264,36"), or what VLC said when it copied nothing.
std::string vlcCopied(const std::filesystem::path& segment);
// ffplay playing a segment for at most `seconds`, with SDL's off-screen video driver: how
// far its clock went, in seconds (0 when it played nothing); `said` gets its output.
double ffplayPlayed(const std::filesystem::path& segment, int seconds, std::string& said);

}  // namespace kavra::testing
