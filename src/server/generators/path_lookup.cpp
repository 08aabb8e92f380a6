/*
 * Tries the entries of a colon-separated path value from left to right and returns the first
 * candidate that passes a stat check, or else an error naming the program.
 */
#include "server/generators/path_lookup.hpp"

#include <cstdlib>
#include <sys/stat.h>

namespace kavra {
namespace {

// Follows symbolic links, as running the program would.
bool isExecutableFile(const std::string& candidate) {
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0) return false;
    if (S_ISDIR(info.st_mode)) return false;
    // One execute bit of any class is enough: mode 0644 fails, 0744 passes.
    return (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

Error notFound(std::string_view name) {
    std::string text = "exec: \"";
    text += name;
    text += "\": executable file not found in $PATH";
    return Error{std::move(text)};
}

}  // namespace

LookupResult lookPathIn(std::string_view name, const char* pathValue) {
    if (pathValue == nullptr || *pathValue == '\0') return {{}, notFound(name)};
    std::string_view rest = pathValue;
    for (;;) {
        std::size_t colon = rest.find(':');
        // "/bin:" gives "/bin", then an empty entry.
        std::string_view entry = rest.substr(0, colon);
        std::string candidate = entry.empty() ? std::string(".") : std::string(entry);
        candidate += '/';
        candidate += name;
        if (isExecutableFile(candidate)) return {std::move(candidate), std::nullopt};
        // Leaves only after the last entry was tried; npos + 1 wraps to 0, so going on would
        // repeat that entry forever.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {{}, notFound(name)};
}

LookupResult lookPath(std::string_view name) {
    return lookPathIn(name, std::getenv("PATH"));
}

}  // namespace kavra
