#include <gtest/gtest.h>

#include <string>

#include "shared/base/ascii.hpp"

namespace kavra {
namespace {

// Names from the LAN are compared by this: only A-Z may change, so that a UTF-8 instance
// name or a Host header with other bytes is never altered into a different name.
TEST(AsciiLower, ChangesOnlyTheLettersAToZ) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"Kavra@CamHost._KAVRA._tcp", "kavra@camhost._kavra._tcp"},
        {"@AZ[`az{", "@az[`az{"},                         // the neighbours of A-Z and a-z
        {"K\xc3\x84MERA", "k\xc3\x84mera"},               // "KÄMERA": the UTF-8 bytes stay
        {std::string("\xc0\xdf\xff", 3), std::string("\xc0\xdf\xff", 3)},  // Latin-1 capitals stay
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(asciiLower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kavra
