// The machine's host name, as the kernel reports it.
#pragma once

#include <optional>
#include <string>

namespace kavra {

// The host name with its letter case kept, or nothing when it cannot be had.
std::optional<std::string> fetchHostName();

}  // namespace kavra
