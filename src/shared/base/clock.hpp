// The one clock of both programs' timing: write deadlines, rate limits, reply limits,
// the querier's record lifetimes. Monotonic, so a change of the wall clock moves no deadline.
#pragma once

#include <chrono>

namespace kavra {

using Clock = std::chrono::steady_clock;

}  // namespace kavra
