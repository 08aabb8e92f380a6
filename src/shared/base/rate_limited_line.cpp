/*
 * Keeps the times of the last written lines in a ring and judges each occurrence against the
 * oldest alone.
 */
#include "shared/base/rate_limited_line.hpp"

#include <utility>

namespace kavra {

RateLimitedLine::Verdict RateLimitedLine::occur(Clock::time_point now) {
    std::optional<Clock::time_point>& oldest = written_[next_];
    if (oldest && now - *oldest < interval_) {
        ++suppressed_;
        return {false, 0};
    }
    oldest = now;
    // With a burst of 3, next_ runs 0, 1, 2, 0, landing on the oldest again.
    next_ = (next_ + 1) % written_.size();
    return {true, std::exchange(suppressed_, 0)};
}

std::string RateLimitedLine::suppressedNote(std::uint64_t count) {
    return "(" + std::to_string(count) + (count == 1 ? " similar line" : " similar lines") + " suppressed)";
}

}  // namespace kavra
