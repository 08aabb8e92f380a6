/*
 * Lets one line through per interval and counts the ones held back in between, so that the next
 * line let through carries their number.
 */
#include "base/rate_limited_line.hpp"

#include <utility>

namespace kavra {

RateLimitedLine::Verdict RateLimitedLine::occur(Clock::time_point now) {
    if (written_ && now - lastWritten_ < interval_) {
        ++suppressed_;
        return {false, 0};
    }
    written_ = true;
    lastWritten_ = now;
    return {true, std::exchange(suppressed_, 0)};
}

std::string RateLimitedLine::suppressedNote(std::uint64_t count) {
    return "(" + std::to_string(count) + (count == 1 ? " similar line" : " similar lines") + " suppressed)";
}

}  // namespace kavra
