// The index beside each segment (STEM.idx): where in the .ts file each key frame starts and
// the wall-clock time it arrived, and how far the media went by when, so that a seek and a
// list of spans need not read the segment. One line per fact, appended as it happens:
//
//   k OFFSET MILLISECONDS    a key frame starts at byte OFFSET, arrived at this time
//   m OFFSET MILLISECONDS    the first OFFSET bytes had arrived by this time (once a second)
//   e OFFSET MILLISECONDS    the segment ended here, cleanly
//
// MILLISECONDS counts from the Unix epoch, UTC. The segment's span runs from its first
// key frame to its last m or e line: never past the media it holds. Text, so that an owner
// can read it; about 25 bytes a second beside the stream's hundred thousand.
//
// The segment file is the truth: an index that is missing, names bytes beyond the file,
// or holds a line that does not parse is made again from the segment (segment_repair.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "view/record/segment_names.hpp"

namespace kavra::view {

struct IndexEntry {
    enum class Kind : char { keyFrame = 'k', mark = 'm', end = 'e' };
    Kind kind;
    std::uint64_t offset;
    WallTime time;
    bool operator==(const IndexEntry&) const = default;
};

// One line, with its newline.
std::string indexLine(const IndexEntry& entry);

// Every line of an index file's text; nullopt when a line does not parse (a line cut short
// by a crash at the very end is left out instead: it is the one fact not yet whole).
std::optional<std::vector<IndexEntry>> parseIndex(std::string_view text);

// The whole text of the index file at `indexPath`; nullopt when it cannot be read.
std::optional<std::string> readIndexText(const std::string& indexPath);

}  // namespace kavra::view
