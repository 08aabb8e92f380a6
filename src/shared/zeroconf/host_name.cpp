/*
 * Asks gethostname for the name, with a zeroed buffer one byte longer than HOST_NAME_MAX.
 */
#include "shared/zeroconf/host_name.hpp"

#include <climits>
#include <unistd.h>

namespace kavra {

std::optional<std::string> fetchHostName() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer) != 0) return std::nullopt;
    return std::string(buffer);
}

}  // namespace kavra
