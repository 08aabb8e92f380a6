/*
 * Adds the monotonic time elapsed since the last match to the wall time of that match, and takes
 * the wall clock's own reading only after a step.
 */
#include "view/record/recording_clock.hpp"

#include <cstdlib>

#include "shared/base/log.hpp"

namespace kavra::view {

RecordingClock::RecordingClock()
    : RecordingClock([] { return Clock::now(); }, [] { return std::chrono::system_clock::now(); }) {}

RecordingClock::RecordingClock(Steady steady, Wall wall) : steady_(std::move(steady)), wall_(std::move(wall)) {
    match(steady_(), wall_());
}

void RecordingClock::match(Clock::time_point steady, std::chrono::system_clock::time_point wall) {
    steadyOrigin_ = steady;
    wallOrigin_ = wall;
    lastSteady_ = steady;
}

WallTime RecordingClock::now() {
    using namespace std::chrono;
    const Clock::time_point steady = steady_();
    const system_clock::time_point wall = wall_();
    const system_clock::time_point measured =
        wallOrigin_ + duration_cast<system_clock::duration>(steady - steadyOrigin_);
    // Matched at 10:00:00.000 and read 60 s later, a wall clock at 10:01:00.300 is 300 ms off and
    // 10:01:00.000 is returned; at 10:01:00.501 it is a step. Small differences do not move the
    // origins, so slow drift adds up until it counts as one.
    const auto off = wall - measured;
    if (off > stepTolerance || off < -stepTolerance) {
        ++steps_;
        logEvent("Wall clock stepped by", duration_cast<milliseconds>(off).count(),
                 "ms: recordings end their segments and go on at the new time");
        match(steady, wall);
        return floor<milliseconds>(wall);
    }
    lastSteady_ = steady;
    return floor<milliseconds>(measured);
}

}  // namespace kavra::view
