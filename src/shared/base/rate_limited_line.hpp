// A log line that a peer on the network can cause at will (a datagram that does not
// decode, say) must not let that peer write the log. Such a line goes through a
// RateLimitedLine: the first occurrence is written, the ones that follow within the
// interval (a minute) are only counted, and the first one after the interval is written
// with that count. So the line reaches the log at most once per interval, and every
// occurrence is accounted for. A line that comes in bursts worth reading whole (what a
// child writes on standard error) may have a burst of several lines per interval. A count is told only when the line comes again; a flood
// that stops leaves its last count untold, which costs nothing but that number.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/clock.hpp"
#include "shared/base/log.hpp"

namespace kavra {

class RateLimitedLine {
public:
    static constexpr Clock::duration defaultInterval = std::chrono::minutes(1);

    // At most `burst` lines are written in any span of `interval`.
    explicit RateLimitedLine(Clock::duration interval = defaultInterval, std::size_t burst = 1)
        : interval_(interval), written_(burst) {}

    struct Verdict {
        bool write = false;           // this occurrence is written
        std::uint64_t suppressed = 0; // occurrences held back since the last one written
    };

    // One occurrence at `now`; the clock is the caller's so that tests need not wait.
    Verdict occur(Clock::time_point now);

    // The log's line call, limited; "(N similar lines suppressed)" ends a written line
    // when some were held back before it.
    template <class... A>
    void logEventAt(Clock::time_point now, const A&... args) {
        const Verdict verdict = occur(now);
        if (!verdict.write) return;
        if (verdict.suppressed == 0) {
            kavra::logEvent(args...);
        } else {
            kavra::logEvent(args..., suppressedNote(verdict.suppressed));
        }
    }

    template <class... A>
    void logEvent(const A&... args) {
        logEventAt(Clock::now(), args...);
    }

private:
    static std::string suppressedNote(std::uint64_t count);

    Clock::duration interval_;
    // When the last `burst` lines were written, oldest at `next_`; empty slots are unset.
    std::vector<std::optional<Clock::time_point>> written_;
    std::size_t next_ = 0;
    std::uint64_t suppressed_ = 0;
};

}  // namespace kavra
