#include "distribution/descriptor_reserve.hpp"

#include <dirent.h>
#include <optional>
#include <sys/resource.h>

namespace kavra {
namespace {

// The process's open descriptors, or nothing when they cannot be listed (which, with
// every descriptor taken, is itself the answer).
std::optional<std::size_t> openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return std::nullopt;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count > 0 ? count - 1 : 0;  // less the listing's own
}

}  // namespace

bool DescriptorReserve::reached(std::size_t connections) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    const std::size_t allowed = static_cast<std::size_t>(limit.rlim_cur);
    // Far from the limit by the last count: no need to count again.
    if (counted_ && connections + others_ + 2 * reserve < allowed) return false;
    const std::optional<std::size_t> open = openDescriptors();
    if (!open) return true;
    counted_ = true;
    others_ = *open > connections ? *open - connections : 0;
    return *open + reserve >= allowed;
}

}  // namespace kavra
