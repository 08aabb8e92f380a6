// The times of the recordings' URLs: RFC 3339 in, UTC out, from a query as a browser
// writes it.
#include "view/http/query_value.hpp"
#include "view/record/wall_time.hpp"

#include <gtest/gtest.h>

namespace kavra::view {
namespace {

using namespace std::chrono;

// The instant 2026-12-17 21:04:05 UTC, built as a duration since the epoch; the expected times
// below are offsets from it.
const WallTime t{sys_days{2026y / 12 / 17}.time_since_epoch() + hours{21} + minutes{4} + seconds{5}};

// A zone offset is taken off the written time: 22:04:05+01:00 is 21:04:05 in UTC, and
// 16:34:05-04:30 is 21:04:05 too. Digits past the millisecond are dropped, so .123456789 gives 123
// ms.
TEST(QueryTime, Rfc3339Forms) {
    const struct {
        const char* text;
        std::optional<WallTime> time;
    } cases[] = {
        {"2026-12-17T21:04:05Z", t},
        {"2026-12-17t21:04:05z", t},
        {"2026-12-17T21:04:05.25Z", t + 250ms},
        {"2026-12-17T21:04:05.123456789Z", t + 123ms},
        {"2026-12-17T22:04:05+01:00", t},
        {"2026-12-17T16:34:05-04:30", t},
        {"2026-12-17T21:04:60Z", t + 54s},  // a leap second: the second before it
        {"2026-12-17 21:04:05Z", std::nullopt},
        {"2026-12-17T21:04:05", std::nullopt},
        {"2026-12-17T21:04:05.Z", std::nullopt},
        {"2026-02-30T21:04:05Z", std::nullopt},
        {"2026-12-17T24:00:00Z", std::nullopt},
        {"1969-12-31T23:59:59Z", std::nullopt},
        {"2026-12-17T21:04:05+1:00", std::nullopt},
        {"2026-12-17T21:04:05Z/../x", std::nullopt},
        {"1797563878783", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseRfc3339(c.text), c.time) << c.text;
}

TEST(QueryTime, AnswersInUtcWithMillisecondsWhenThereAreAny) {
    EXPECT_EQ(rfc3339(t), "2026-12-17T21:04:05Z");
    // The milliseconds are padded to three digits: written as .7, they would be read back as 700
    // ms.
    EXPECT_EQ(rfc3339(t + 7ms), "2026-12-17T21:04:05.007Z");
    EXPECT_EQ(parseRfc3339(rfc3339(t + 7ms)), t + 7ms);
}

TEST(QueryTime, ParametersAsABrowserEncodesThem) {
    // One value has its colons escaped and the other its plus sign; x stands without an equals
    // sign.
    const std::string target = "/cameras/cam/clip.ts?start=2026-12-17T21%3A04%3A05Z&end=2026-12-17T22:04:05%2B01:00&x";
    EXPECT_EQ(queryValue(target, "start"), "2026-12-17T21:04:05Z");
    EXPECT_EQ(queryValue(target, "end"), "2026-12-17T22:04:05+01:00");
    // A name without a value gives an empty string, which differs from the nullopt of an absent
    // name.
    EXPECT_EQ(queryValue(target, "x"), "");
    EXPECT_EQ(queryValue(target, "from"), std::nullopt);
    EXPECT_EQ(queryValue("/cameras/cam/clip.ts", "start"), std::nullopt);
    // A broken escape, whether not hexadecimal or cut short, voids the value.
    EXPECT_EQ(queryValue("/c?start=%zz", "start"), std::nullopt);
    EXPECT_EQ(queryValue("/c?start=%2", "start"), std::nullopt);
}

}  // namespace
}  // namespace kavra::view
