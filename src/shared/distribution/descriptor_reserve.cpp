/*
 * Holds the reserve as 32 descriptors sharing one open null device, so that clearing the vector
 * closes them all and frees their places.
 */
#include "shared/distribution/descriptor_reserve.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace kavra {

bool DescriptorReserve::hold() {
    if (!held_.empty()) return true;
    std::vector<UniqueFd> taken;
    taken.reserve(reserve);
    UniqueFd first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!first) return false;
    // `first` counts too: for a reserve of 32 the loop stops at 31 copies.
    while (taken.size() + 1 < reserve) {
        UniqueFd copy(::fcntl(first.get(), F_DUPFD_CLOEXEC, 0));
        if (!copy) return false;  // what was taken is closed again
        taken.push_back(std::move(copy));
    }
    taken.push_back(std::move(first));
    held_ = std::move(taken);
    return true;
}

bool DescriptorReserve::letGoIfFull() {
    if (held_.empty()) return false;
    // The probe closes itself on return, so a successful try uses up nothing.
    UniqueFd probe(::fcntl(held_.front().get(), F_DUPFD_CLOEXEC, 0));
    if (probe) return false;
    letGo();
    return true;
}

void DescriptorReserve::letGo() { held_.clear(); }

}  // namespace kavra
