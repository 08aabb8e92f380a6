/*
 * Turns duration text into signed 64-bit nanoseconds and back. Parsing takes the sign off first,
 * adds up number-and-unit pairs as an unsigned magnitude, refuses a total beyond the signed range
 * and applies the sign last. Printing uses a single unit below one second and splits longer
 * durations into hours, minutes and seconds.
 */
#include "shared/program/go_duration.hpp"

#include <cstdint>
#include <limits>
#include <utility>

namespace kavra {
namespace {

using std::chrono::nanoseconds;

// The units, longest spelling first where one is the start of another ("ms" before "m").
constexpr std::pair<std::string_view, std::uint64_t> units[] = {
    {"ns", 1ULL},
    {"us", 1000ULL},
    {"\xC2\xB5s", 1000ULL},  // µs, the micro sign
    {"\xCE\xBCs", 1000ULL},  // μs, the Greek mu
    {"ms", 1000000ULL},
    {"s", 1000000000ULL},
    {"m", 60ULL * 1000000000ULL},
    {"h", 3600ULL * 1000000000ULL},
};

}  // namespace

std::optional<nanoseconds> parseGoDuration(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // A bare zero is the one number taken without a unit, also after a sign; "00" goes on to the
    // loop and fails there for want of a unit.
    if (text == "0") return nanoseconds{0};
    if (text.empty()) return std::nullopt;
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t total = 0;
    while (!text.empty()) {
        // The whole part, then the fraction.
        std::uint64_t whole = 0;
        std::size_t i = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            // Checked before multiplying, so that the next digit, even a 9, cannot carry whole
            // past limit.
            if (whole > (limit - 9) / 10) return std::nullopt;
            whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
        }
        const std::size_t wholeDigits = i;
        std::uint64_t fraction = 0;
        std::uint64_t scale = 1;
        std::size_t fractionDigits = 0;
        if (i < text.size() && text[i] == '.') {
            for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++fractionDigits) {
                // Digits beyond nanoseconds' worth change nothing.
                if (scale < 1000000000000000000ULL) {
                    fraction = fraction * 10 + static_cast<std::uint64_t>(text[i] - '0');
                    scale *= 10;
                }
            }
        }
        // One side of the point is enough: ".5s" and "1.s" pass, ".s" does not.
        if (wholeDigits == 0 && fractionDigits == 0) return std::nullopt;
        text.remove_prefix(i);
        std::uint64_t unit = 0;
        for (const auto& [spelling, nanos] : units) {
            if (text.starts_with(spelling) && (spelling != "m" || !text.starts_with("ms"))) {
                unit = nanos;
                text.remove_prefix(spelling.size());
                break;
            }
        }
        if (unit == 0) return std::nullopt;
        if (whole > limit / unit) return std::nullopt;
        std::uint64_t value = whole * unit;
        // For "1.5h", fraction is 5 and scale 10, so half of 3600000000000 joins the whole hour:
        // 5400000000000 ns. The cast cuts off what is less than a nanosecond.
        value += static_cast<std::uint64_t>(static_cast<long double>(fraction) * unit / scale);
        // The fraction adds at most one unit to a product within limit, which still fits 64
        // unsigned bits, and total never exceeds limit, so neither side wraps.
        if (value > limit - total) return std::nullopt;
        total += value;
    }
    const auto count = static_cast<std::int64_t>(total);
    return nanoseconds{negative ? -count : count};
}

std::string goDurationText(nanoseconds duration) {
    using namespace std::chrono;
    if (duration == nanoseconds{0}) return "0s";
    std::string text;
    if (duration < nanoseconds{0}) {
        text = "-";
        duration = -duration;
    }
    const auto fractionText = [](std::int64_t units, std::int64_t per, const char* suffix) {
        std::string out = std::to_string(units / per);
        std::int64_t rest = units % per;
        if (rest != 0) {
            // Adding per keeps the leading zeros: 1050 ns leaves rest 50, which becomes "1050",
            // then "050", then "05" without its trailing zero, giving "1.05µs".
            std::string digits = std::to_string(rest + per).substr(1);
            while (digits.back() == '0') digits.pop_back();
            out += "." + digits;
        }
        return out + suffix;
    };
    if (duration < seconds{1}) {
        if (duration < microseconds{1}) return text + std::to_string(duration.count()) + "ns";
        if (duration < milliseconds{1}) return text + fractionText(duration.count(), 1000, "µs");
        return text + fractionText(duration.count(), 1000000, "ms");
    }
    const auto h = duration_cast<hours>(duration);
    const auto m = duration_cast<minutes>(duration - h);
    const nanoseconds s = duration - h - m;
    if (h.count() > 0) text += std::to_string(h.count()) + "h";
    // Minutes follow hours even when they are zero; 90 s has no hours and prints "1m30s".
    if (h.count() > 0 || m.count() > 0) text += std::to_string(m.count()) + "m";
    return text + fractionText(s.count(), 1000000000, "s");
}

}  // namespace kavra
