// Durations in Go's form, as both programs' flags take them: what parses, to what, and
// how a default is printed.
#include "shared/program/go_duration.hpp"

#include <gtest/gtest.h>

namespace kavra {
namespace {

using namespace std::chrono;

// A bare zero needs no unit, and a fraction may lack its leading digit: .5s is 500 ms. The bytes
// C2 B5 are the micro sign in UTF-8.
TEST(GoDuration, ParsesGosForms) {
    const struct {
        const char* text;
        nanoseconds value;
    } cases[] = {
        {"0", nanoseconds{0}},          {"+0", nanoseconds{0}},     {"168h", hours{168}},
        {"1h30m", minutes{90}},         {"1.5h", minutes{90}},      {"90s", seconds{90}},
        {"300ms", milliseconds{300}},   {"-2m", minutes{-2}},       {".5s", milliseconds{500}},
        {"1h1m1s1ms1us1ns", hours{1} + minutes{1} + seconds{1} + milliseconds{1} + microseconds{1} + nanoseconds{1}},
        {"2\xC2\xB5s", microseconds{2}}, {"2562047h", hours{2562047}},
    };
    for (const auto& c : cases) {
        const auto parsed = parseGoDuration(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(*parsed, c.value) << c.text;
    }
}

// Numbers other than zero need a unit, and days are not one. A signed 64-bit count of nanoseconds
// ends at about 2562047.79 hours, so 2562047h parses above while 2562048h overflows.
TEST(GoDuration, RefusesWhatGoRefuses) {
    for (const char* text : {"", "h", "1", "168", "7d", "1h 2m", "1.h.", "-", ".s", "1e3s", "2562048h", "99999999999999999999ns"}) {
        EXPECT_FALSE(parseGoDuration(text).has_value()) << text;
    }
}

// Units below the largest one are printed even when zero, so 168 hours gives 168h0m0s, while a
// value under a second takes a smaller unit: 300ms.
TEST(GoDuration, PrintedAsGoPrintsIt) {
    EXPECT_EQ(goDurationText(nanoseconds{0}), "0s");
    EXPECT_EQ(goDurationText(milliseconds{300}), "300ms");
    EXPECT_EQ(goDurationText(milliseconds{1500}), "1.5s");
    EXPECT_EQ(goDurationText(seconds{90}), "1m30s");
    EXPECT_EQ(goDurationText(hours{168}), "168h0m0s");
    EXPECT_EQ(goDurationText(-minutes{2}), "-2m0s");
}

}  // namespace
}  // namespace kavra
