/*
 * Feeds argument lists to parseCommandLine and checks either the parsed port, test and debug
 * values or the complete error output. That output is an error line followed by the usage text, or
 * the usage text alone when help is asked for. The usage text is kept once and shared by the
 * direct check and the failing rows, so a change in its wording shows in both.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/startup/flags.hpp"

namespace kavra {
namespace {

// The first line carries the program name, so the tests have to pass "./kavra" for this text to
// match.
const std::string usage =
    "Usage of ./kavra:\n"
    "  -debug\n"
    "    \tdebug go routines on exit\n"
    "  -port uint\n"
    "    \tport (default 12345)\n"
    "  -test\n"
    "    \tuse test stream\n";

TEST(Flags, UsageTextIsByteForByte) {
    EXPECT_EQ(usageText("./kavra"), usage);
}

// The defaults equal the program's own flag defaults, so a row states just what its arguments
// change.
struct Case {
    std::vector<std::string> args;  // after the program name
    std::string errorLine;          // empty: parsing succeeds; "<usage>": usage alone
    // Wider than a port number needs: 70000 is accepted as it stands, and 4294979641, which is
    // 4294967296 + 12345, wraps to 12345.
    std::uint32_t port = 12345;
    bool test = false;
    bool debug = false;
};

class FlagCases : public ::testing::TestWithParam<Case> {};

TEST_P(FlagCases, ParseAsGoFlagPackageDoes) {
    const Case& c = GetParam();
    // Parsing expects the program name first, and the usage text repeats it.
    std::vector<std::string> args = {"./kavra"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ParseOutcome outcome = parseCommandLine(args);
    if (c.errorLine.empty()) {
        ASSERT_FALSE(outcome.exitWithUsage) << outcome.errorOutput;
        EXPECT_EQ(outcome.flags.port, c.port);
        EXPECT_EQ(outcome.flags.test, c.test);
        EXPECT_EQ(outcome.flags.debug, c.debug);
    } else {
        EXPECT_TRUE(outcome.exitWithUsage);
        // For a lone "-port" this gives "flag needs an argument: -port", a newline and then the
        // usage text.
        const std::string expected = c.errorLine == "<usage>" ? usage : c.errorLine + "\n" + usage;
        EXPECT_EQ(outcome.errorOutput, expected);
    }
}

// The prefix picks the number base: 0x1F90 and octal 017620 are both 8080, while 089 fails because
// 8 and 9 are not octal digits. A port takes the next word even if it starts with a dash, so
// "-port -test" is a bad number. Flags apply from left to right: the last of two ports wins, and
// the first error ends parsing, so "-nope -h" reports -nope. No name generator is given, so tests
// are numbered by position and a row inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, FlagCases,
    ::testing::Values(
        Case{{}, "", 12345},
        Case{{"-port", "8080"}, "", 8080},
        Case{{"--port", "8080"}, "", 8080},
        Case{{"-port=8080"}, "", 8080},
        Case{{"--port=8080", "-test"}, "", 8080, true},
        Case{{"-port", "0x1F90"}, "", 8080},
        Case{{"-port", "0X1f90"}, "", 8080},
        Case{{"-port", "017620"}, "", 8080},
        Case{{"-port", "0"}, "", 0},
        Case{{"-port", "70000"}, "", 70000},
        // Held in 32 bits: the low 32 bits of a 64-bit value.
        Case{{"-port", "4294979641"}, "", 12345},
        Case{{"-port", "18446744073709551615"}, "", 0xffffffffu},
        Case{{"-port", "-test"}, "invalid value \"-test\" for flag -port: invalid syntax"},
        Case{{"-port", "abc"}, "invalid value \"abc\" for flag -port: invalid syntax"},
        Case{{"-port", "+80"}, "invalid value \"+80\" for flag -port: invalid syntax"},
        Case{{"-port", "089"}, "invalid value \"089\" for flag -port: invalid syntax"},
        Case{{"-port", "0x"}, "invalid value \"0x\" for flag -port: invalid syntax"},
        Case{{"-port="}, "invalid value \"\" for flag -port: invalid syntax"},
        Case{{"-port", "18446744073709551616"},
             "invalid value \"18446744073709551616\" for flag -port: value out of range"},
        Case{{"-port", "a\tb\"c"}, "invalid value \"a\\tb\\\"c\" for flag -port: invalid syntax"},
        Case{{"-port"}, "flag needs an argument: -port"},
        Case{{"-test", "-port"}, "flag needs an argument: -port"},
        Case{{"-nope"}, "flag provided but not defined: -nope"},
        Case{{"--nope=1"}, "flag provided but not defined: -nope"},
        Case{{"---port", "1"}, "bad flag syntax: ---port"},
        Case{{"-=5"}, "bad flag syntax: -=5"},
        Case{{"--=5"}, "bad flag syntax: --=5"},
        Case{{"-h"}, "<usage>"},
        Case{{"--help"}, "<usage>"},
        Case{{"-help=1"}, "<usage>"},
        Case{{"-test=false"}, "", 12345, false},
        Case{{"-test=T", "-debug=1"}, "", 12345, true, true},
        Case{{"-test=TRUE", "-test=0"}, "", 12345, false},
        Case{{"-test=yes"}, "invalid boolean value \"yes\" for -test: invalid syntax"},
        Case{{"-debug="}, "invalid boolean value \"\" for -debug: invalid syntax"},
        // A boolean takes a value only after "="; the separate word ends the flags.
        Case{{"-test", "false", "-port", "1"}, "", 12345, true},
        Case{{"camera", "-test"}, "", 12345, false},
        Case{{"-", "-test"}, "", 12345, false},
        Case{{"--", "-test"}, "", 12345, false},
        Case{{"-port", "1", "-port", "2"}, "", 2},
        Case{{"-port", "1", "-nope", "-h"}, "flag provided but not defined: -nope"}));

}  // namespace
}  // namespace kavra
