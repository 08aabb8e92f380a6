// Finding a child program on the executable search path, by hand so that the rules
// (empty entry = current directory, directories and non-executables skipped) and the
// failure text are exactly ours.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/base/log.hpp"

namespace kavra {

struct LookupResult {
    std::string path;            // the candidate to run, when found
    std::optional<Error> error;  // set when nothing qualified
};

// Looks `name` (which holds no "/") up in the given PATH value; nullptr means unset.
LookupResult lookPathIn(std::string_view name, const char* pathValue);

// Looks `name` up in the process's own PATH.
LookupResult lookPath(std::string_view name);

}  // namespace kavra
