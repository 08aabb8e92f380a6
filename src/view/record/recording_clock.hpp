// The wall-clock time that recordings are labelled with. Within a run it is measured
// against the monotonic clock from the last time the two were matched, so that a slewing
// or jittering wall clock does not make a segment's times run backwards. A Pi without a
// real-time clock boots at an old time and jumps when NTP syncs: when the wall clock
// stands more than stepTolerance away from the measured time, that is a step, either way
// and of any size beyond it. It is logged once, counted, and the two clocks are matched
// again, so that every recorder ends its segment and starts the next at the new time.
//
// Both clocks are given, so that tests can step one; the loop's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "shared/base/clock.hpp"
#include "view/record/segment_names.hpp"

namespace kavra::view {

class RecordingClock {
public:
    static constexpr std::chrono::milliseconds stepTolerance{500};

    using Steady = std::function<Clock::time_point()>;
    using Wall = std::function<std::chrono::system_clock::time_point()>;

    RecordingClock();
    RecordingClock(Steady steady, Wall wall);

    // This moment's wall-clock time; finds a step first.
    WallTime now();
    // The monotonic time of the same moment as the last now().
    Clock::time_point steadyNow() const { return lastSteady_; }
    // Steps found so far.
    std::uint64_t steps() const { return steps_; }

private:
    void match(Clock::time_point steady, std::chrono::system_clock::time_point wall);

    Steady steady_;
    Wall wall_;
    Clock::time_point steadyOrigin_;
    std::chrono::system_clock::time_point wallOrigin_;
    Clock::time_point lastSteady_;
    std::uint64_t steps_ = 0;
};

}  // namespace kavra::view
