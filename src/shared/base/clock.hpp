// The one clock of the server's timing: write deadlines, rate limits, reply limits.
// Monotonic, so a change of the wall clock moves no deadline.
#pragma once

#include <chrono>

namespace kavra {

using Clock = std::chrono::steady_clock;

}  // namespace kavra
