#include "view/record/segment_names.hpp"

#include <charconv>
#include <cstdio>

namespace kavra::view {
namespace {

using namespace std::chrono;

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

bool idCharacters(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

}  // namespace

std::string basicUtcTime(WallTime time) {
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

std::optional<WallTime> parseBasicUtcTime(std::string_view text) {
    // YYYYMMDDTHHMMSS.mmmZ
    if (text.size() != 20 || text[8] != 'T' || text[15] != '.' || text[19] != 'Z') return std::nullopt;
    int y, mo, d, h, mi, s, ms;
    if (!digits(text, 0, 4, y) || !digits(text, 4, 2, mo) || !digits(text, 6, 2, d) || !digits(text, 9, 2, h) ||
        !digits(text, 11, 2, mi) || !digits(text, 13, 2, s) || !digits(text, 16, 3, ms))
        return std::nullopt;
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
    return WallTime{sys_days{date}.time_since_epoch() + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms}};
}

std::string segmentStem(std::string_view cameraId, WallTime firstKeyFrame) {
    std::string stem(cameraId);
    stem += '_';
    stem += basicUtcTime(firstKeyFrame);
    return stem;
}

std::optional<SegmentName> parseSegmentStem(std::string_view stem) {
    if (const auto dot = stem.rfind('.'); dot != std::string_view::npos && stem.size() - dot <= 4 &&
                                          (stem.substr(dot) == ".ts" || stem.substr(dot) == ".idx")) {
        stem = stem.substr(0, dot);
    }
    const auto cut = stem.rfind('_');
    if (cut == std::string_view::npos) return std::nullopt;
    const std::string_view id = stem.substr(0, cut);
    const auto time = parseBasicUtcTime(stem.substr(cut + 1));
    if (!idCharacters(id) || !time) return std::nullopt;
    return SegmentName{std::string(id), *time};
}

}  // namespace kavra::view
