// A segment's two files, open for appending: what the store opens and the writer writes.
#pragma once

#include <string>

#include "shared/base/unique_fd.hpp"

namespace kavra::view {

struct SegmentFiles {
    UniqueFd media;    // STEM.ts
    UniqueFd index;    // STEM.idx
    std::string path;  // of the .ts, for log lines
};

}  // namespace kavra::view
