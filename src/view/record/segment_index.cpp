/*
 * Writes and reads the index's text lines. Reading is strict, as one malformed whole line rejects
 * the entire text, but an unfinished last line is dropped.
 */
#include "view/record/segment_index.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <unistd.h>

#include "shared/base/unique_fd.hpp"

namespace kavra::view {
namespace {

// The whole text must be one number: "12x", a leading space or a value too large for 64 bits
// fails.
bool number(std::string_view text, std::int64_t& value) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

std::optional<IndexEntry> parseLine(std::string_view line) {
    // The shortest whole line, "k 0 0", has five characters.
    if (line.size() < 5 || line[1] != ' ') return std::nullopt;
    IndexEntry entry{};
    switch (line[0]) {
    case 'k': entry.kind = IndexEntry::Kind::keyFrame; break;
    case 'm': entry.kind = IndexEntry::Kind::mark; break;
    case 'e': entry.kind = IndexEntry::Kind::end; break;
    default: return std::nullopt;
    }
    line.remove_prefix(2);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::int64_t offset = 0;
    std::int64_t milliseconds = 0;
    // Read as signed so that a negative offset is seen and refused; a time before the epoch is
    // accepted. A third field fails too, since the rest after the first space must be one number.
    if (!number(line.substr(0, space), offset) || offset < 0 || !number(line.substr(space + 1), milliseconds))
        return std::nullopt;
    entry.offset = static_cast<std::uint64_t>(offset);
    entry.time = WallTime{std::chrono::milliseconds{milliseconds}};
    return entry;
}

}  // namespace

// Each Kind's value is its letter in the file, so changing one changes the format, and parseLine()
// must follow.
std::string indexLine(const IndexEntry& entry) {
    std::string line(1, static_cast<char>(entry.kind));
    line += ' ';
    line += std::to_string(entry.offset);
    line += ' ';
    line += std::to_string(entry.time.time_since_epoch().count());
    line += '\n';
    return line;
}

// Empty text gives an empty list, not nullopt. "k 0 5", a newline and "m 9" give one entry; with a
// newline after "m 9" as well, the result is nullopt.
std::optional<std::vector<IndexEntry>> parseIndex(std::string_view text) {
    std::vector<IndexEntry> entries;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        if (newline == std::string_view::npos) break;  // cut short by a crash
        const auto entry = parseLine(text.substr(0, newline));
        if (!entry) return std::nullopt;
        entries.push_back(*entry);
        text.remove_prefix(newline + 1);
    }
    return entries;
}

// An empty file gives an empty string. A read error gives nullopt and drops what was read so far,
// so a partial index is not taken for a whole one.
std::optional<std::string> readIndexText(const std::string& indexPath) {
    UniqueFd fd(::open(indexPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace kavra::view
