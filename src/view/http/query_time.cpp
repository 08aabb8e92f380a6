/*
 * Reads times and other values from a request's query, and writes times back as text in UTC.
 * queryValue finds a parameter and decodes it, parseRfc3339 turns such text into a WallTime, and
 * rfc3339 goes the other way. Bad input gives an empty optional, not an exception. Precision is
 * milliseconds in both directions.
 */
#include "view/http/query_time.hpp"

#include <cstdio>

namespace kavra::view {
namespace {

using namespace std::chrono;

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    // Checked before any character is read, so callers may ask past the end. After a false return,
    // value may hold a partial number and must not be used.
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A plus stands for a space in a query, so the plus of a time zone has to come as %2B.
        // Sent bare, "+01:00" decodes to " 01:00", which parseRfc3339 refuses.
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] != '%') {
            out += text[i];
        } else {
            // Both hex digits must be there: "%3A" gives 3 * 16 + 10 = 58, a colon, while a value
            // ending in "%3" is refused.
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hexDigit(text[i + 1]);
            const int low = hexDigit(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        }
    }
    return out;
}

}  // namespace

std::optional<WallTime> parseRfc3339(std::string_view text) {
    // 2026-12-17T21:04:05[.fraction](Z|+hh:mm|-hh:mm)
    int y, mo, d, h, mi, s;
    // The length is tested first, which makes the fixed positions valid to read, including
    // text[19] below. Twenty characters are the shortest form: nineteen up to the seconds, and a
    // "Z".
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':' || !digits(text, 0, 4, y) || !digits(text, 5, 2, mo) ||
        !digits(text, 8, 2, d) || !digits(text, 11, 2, h) || !digits(text, 14, 2, mi) || !digits(text, 17, 2, s))
        return std::nullopt;
    // Built unchecked; date.ok() then refuses days that the month does not have, such as 30
    // February.
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // A leap second is taken as the second before it.
    if (y < 1970 || !date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
    std::size_t i = 19;
    milliseconds fraction{0};
    if (text[i] == '.') {
        std::size_t count = 0;
        int value = 0;
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++count) {
            // Digits after the third are read past but dropped, so ".123456" is 123 ms, cut and
            // not rounded, and a long fraction cannot overflow value.
            if (count < 3) value = value * 10 + (text[i] - '0');
        }
        if (count == 0) return std::nullopt;
        // Fills short fractions up to milliseconds: ".5" gives 5, then 50, then 500.
        for (std::size_t k = count; k < 3; ++k) value *= 10;
        fraction = milliseconds{value};
    }
    minutes offset{0};
    const std::string_view zone = text.substr(i);
    // UTC, so the offset stays zero.
    if (zone == "Z" || zone == "z") {
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int oh, om;
        if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
        offset = hours{oh} + minutes{om};
        if (zone[0] == '-') offset = -offset;
    } else {
        return std::nullopt;
    }
    const auto local = sys_days{date}.time_since_epoch() + hours{h} + minutes{mi} + seconds{std::min(s, 59)} + fraction;
    // The offset is how far local time is ahead of UTC, hence the subtraction: 21:04:05+01:00 is
    // 20:04:05Z.
    return WallTime{duration_cast<milliseconds>(local - offset)};
}

std::string rfc3339(WallTime time) {
    // floor rounds down before 1970 too, so the time of day is never negative: one millisecond
    // before the epoch is 23:59:59.999 on 31 December 1969.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    char text[40];
    const int ms = static_cast<int>(clock.subseconds().count());
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    std::string out = text;
    // Whole seconds are written without a fraction. The padding keeps the place value: 7 ms is
    // ".007".
    if (ms != 0) {
        std::snprintf(text, sizeof text, ".%03d", ms);
        out += text;
    }
    return out + "Z";
}

// The first parameter of that name wins. The result is empty both when the name is absent and when
// its value has a broken escape, so a caller cannot tell these apart.
std::optional<std::string> queryValue(std::string_view target, std::string_view name) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        // Names are compared as they came, without decoding; only the value is decoded. A name
        // with no "=" counts as present with an empty value.
        if (pair.substr(0, eq) == name) return percentDecoded(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        // Drops the pair and its "&": from "from=a&to=b" seven characters go, leaving "to=b".
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

}  // namespace kavra::view
