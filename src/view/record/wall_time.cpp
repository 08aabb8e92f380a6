/*
 * Turns times into text and back through one set of calendar fields. The writers split a time into
 * fields and print them; the parsers check the separators at their fixed places, read the digits
 * between them into fields, and leave it to one shared step to judge the date and join it into a
 * time. Anything that does not fit ends a parse with nullopt. The functions share no state and can
 * be called in any order.
 */
#include "view/record/wall_time.hpp"

#include <algorithm>
#include <cstdio>

namespace kavra::view {
namespace {

using namespace std::chrono;

// Takes plain digits only, no sign or space, and checks the bounds itself. On failure `value` may
// hold a part of the number, so callers must drop it.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// A UTC date and time of day as both forms write it.
struct Fields {
    int year, month, day, hour, minute, second, millisecond;
};

Fields fieldsOf(WallTime time) {
    // Floor, not a cast toward zero, keeps the time of day from going negative before 1970: one
    // millisecond before the epoch is 1969-12-31 23:59:59.999.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    return {static_cast<int>(date.year()),          static_cast<int>(static_cast<unsigned>(date.month())),
            static_cast<int>(static_cast<unsigned>(date.day())), static_cast<int>(clock.hours().count()),
            static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()),
            static_cast<int>(clock.subseconds().count())};
}

// The time of the fields, when they name one (a leap second as the second before it).
std::optional<WallTime> timeOf(const Fields& f) {
    const year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month)}, day{static_cast<unsigned>(f.day)}};
    // ok() knows the length of each month, so 30 February fails here. Second 60 passes and is
    // lowered to 59 below, with its milliseconds kept.
    if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
    return WallTime{sys_days{date}.time_since_epoch() + hours{f.hour} + minutes{f.minute} +
                    seconds{std::min(f.second, 59)} + milliseconds{f.millisecond}};
}

}  // namespace

std::string basicUtcTime(WallTime time) {
    const Fields f = fieldsOf(time);
    char text[32];
    // Zero padding gives each field a fixed width for four-digit years, which the parser's fixed
    // positions and sorting by name both need.
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d.%03dZ", f.year, f.month, f.day, f.hour, f.minute,
                  f.second, f.millisecond);
    return text;
}

std::optional<WallTime> parseBasicUtcTime(std::string_view text) {
    // YYYYMMDDTHHMMSS.mmmZ
    Fields f{};
    // The length is tested first because the tests after it index without a check. Second 60 is
    // refused, though timeOf would take it: basicUtcTime does not write it, and a name read as 59
    // would not match its own text.
    if (text.size() != 20 || text[8] != 'T' || text[15] != '.' || text[19] != 'Z' || !digits(text, 0, 4, f.year) ||
        !digits(text, 4, 2, f.month) || !digits(text, 6, 2, f.day) || !digits(text, 9, 2, f.hour) ||
        !digits(text, 11, 2, f.minute) || !digits(text, 13, 2, f.second) || !digits(text, 16, 3, f.millisecond) ||
        f.second > 59)
        return std::nullopt;
    return timeOf(f);
}

std::string rfc3339(WallTime time) {
    const Fields f = fieldsOf(time);
    char text[40];
    if (f.millisecond == 0) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", f.year, f.month, f.day, f.hour, f.minute,
                      f.second);
    } else {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", f.year, f.month, f.day, f.hour,
                      f.minute, f.second, f.millisecond);
    }
    return text;
}

std::optional<WallTime> parseRfc3339(std::string_view text) {
    // 2026-12-17T21:04:05[.fraction](Z|+hh:mm|-hh:mm)
    Fields f{};
    // At least 20 characters means that index 19, where the fraction or the zone begins, exists.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':' || !digits(text, 0, 4, f.year) || !digits(text, 5, 2, f.month) ||
        !digits(text, 8, 2, f.day) || !digits(text, 11, 2, f.hour) || !digits(text, 14, 2, f.minute) ||
        !digits(text, 17, 2, f.second) || f.year < 1970)
        return std::nullopt;
    std::size_t i = 19;
    if (text[i] == '.') {
        std::size_t count = 0;
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++count) {
            // Digits past the third are counted but not used, so ".1239" is cut to 123 and a long
            // fraction cannot overflow.
            if (count < 3) f.millisecond = f.millisecond * 10 + (text[i] - '0');
        }
        if (count == 0) return std::nullopt;
        // A short fraction is scaled up to milliseconds: ".5" is read as 5 and becomes 500.
        for (std::size_t k = count; k < 3; ++k) f.millisecond *= 10;
    }
    minutes offset{0};
    const std::string_view zone = text.substr(i);
    if (zone == "Z" || zone == "z") {
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int oh, om;
        if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
        offset = hours{oh} + minutes{om};
        if (zone[0] == '-') offset = -offset;
    } else {
        return std::nullopt;
    }
    const std::optional<WallTime> local = timeOf(f);
    if (!local) return std::nullopt;
    // The offset is how far local time runs ahead of UTC, so it is taken away: 21:04+01:00 is
    // 20:04Z.
    return *local - offset;
}

}  // namespace kavra::view
