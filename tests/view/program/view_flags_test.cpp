// kavra-view's flags follow the server's parser; what is its own: the port's range, the
// names that -allow-host collects, and what recording is told to keep.
#include "view/view_flags.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace kavra::view {
namespace {

// Compared byte for byte, both alone and as the tail of each flag error, so a change to a flag's
// help or default has to be made here too. The tab after four spaces is part of the text.
const std::string usage =
    "Usage of kavra-view:\n"
    "  -allow-host value\n"
    "    \tone more name that requests may give in their Host header (repeatable, or comma-separated)\n"
    "  -keep duration\n"
    "    \tdelete recordings older than this, e.g. 168h (0: only when space runs short)\n"
    "  -keep-free space\n"
    "    \tfree space that recording leaves on its file system, as 512M, 2G or 10%; the oldest recordings go to "
    "keep it (default: 5% or 1G, whichever is larger)\n"
    "  -list\n"
    "    \tprint the cameras found within 3 s as a table, and exit\n"
    "  -port uint\n"
    "    \tHTTP port (default 8080)\n"
    "  -record dir\n"
    "    \trecord every camera found into dir, one folder per camera (off when not given)\n"
    "  -segment duration\n"
    "    \tlength of a recording's files: each ends at the camera's first key frame after this (default 1m0s)\n";

TEST(ViewFlags, UsageText) {
    EXPECT_EQ(viewUsageText("kavra-view"), usage);
}

// The cases fill these fields by position, so a new field belongs at the end, with a default. The
// defaults are what a command line without flags gives, which lets a case stop after the last
// field it changes.
struct Case {
    std::vector<std::string> args;  // after the program name
    // Without its newline, which the test adds. When this is set, the fields after it are not
    // looked at.
    std::string errorLine;          // empty: parsing succeeds; "<usage>": usage alone
    std::uint32_t port = 8080;
    bool list = false;
    std::vector<std::string> hosts = {};
    std::string record = {};
    std::chrono::nanoseconds keep{0};
    // The default floor is the larger of 5% and 1G. On 1 GiB, 5% is only about 51 MiB, so the 1G
    // wins and the floor is the whole file system.
    std::uint64_t floorOf1GiB = 1ULL << 30;  // the floor on a file system of 1 GiB
};

// The command line, as a failing case names it.
void PrintTo(const Case& c, std::ostream* out) {
    *out << "kavra-view";
    for (const std::string& arg : c.args) *out << ' ' << arg;
}

class ViewFlagCases : public ::testing::TestWithParam<Case> {};

// Each case goes one of two ways: with no error line the parsed flags are compared field by field,
// otherwise only the exit request and the full error text are.
TEST_P(ViewFlagCases, Parse) {
    const Case& c = GetParam();
    // The first word is the program's name, as in argv; it is also the name that the usage text
    // opens with.
    std::vector<std::string> args = {"kavra-view"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ViewParseOutcome outcome = parseViewCommandLine(args);
    if (c.errorLine.empty()) {
        // Stops here on a refused command line, since the flags would then only add misleading
        // failures; the parser's own message is shown instead.
        ASSERT_FALSE(outcome.exitWithUsage) << outcome.errorOutput;
        EXPECT_EQ(outcome.flags.port, c.port);
        EXPECT_EQ(outcome.flags.list, c.list);
        EXPECT_EQ(outcome.flags.allowedHosts, c.hosts);
        EXPECT_EQ(outcome.flags.recordDirectory, c.record);
        EXPECT_EQ(outcome.flags.retention.keep, c.keep);
        // The floor may be an amount or a share, so it is compared by what it comes to on a file
        // system of 1 GiB: 512M gives 536870912 bytes, and 10% gives 107374182, rounded down.
        EXPECT_EQ(outcome.flags.retention.floor.of(1ULL << 30), c.floorOf1GiB);
    } else {
        EXPECT_TRUE(outcome.exitWithUsage);
        // An error is its line followed by the usage, as in "flag needs an argument: -port", a
        // newline, then the whole usage. For -help the usage stands alone.
        EXPECT_EQ(outcome.errorOutput, c.errorLine == "<usage>" ? usage : c.errorLine + "\n" + usage);
    }
}

// Accepted values are checked by their result: 0x2382 is read as hexadecimal and gives port 9090,
// 1.5h gives 90 minutes, and host names come out in lower case, split at commas and gathered over
// repeated flags in their order. A bare 0 is a valid duration, but 168 without a unit is not.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ViewFlagCases,
    ::testing::Values(
        Case{{}, ""},
        Case{{"-list"}, "", 8080, true},
        Case{{"--port=9000", "-list=false"}, "", 9000, false},
        Case{{"-port", "0x2382"}, "", 9090},
        Case{{"-port", "65535"}, "", 65535},
        // A viewer on a port nobody asked for would be hard to find: no wrapping, no 0.
        Case{{"-port", "0"}, "invalid value \"0\" for flag -port: value out of range"},
        Case{{"-port", "65536"}, "invalid value \"65536\" for flag -port: value out of range"},
        Case{{"-port", "70000"}, "invalid value \"70000\" for flag -port: value out of range"},
        Case{{"-port", "http"}, "invalid value \"http\" for flag -port: invalid syntax"},
        Case{{"-port"}, "flag needs an argument: -port"},
        Case{{"-test"}, "flag provided but not defined: -test"},
        Case{{"-list=maybe"}, "invalid boolean value \"maybe\" for -list: invalid syntax"},
        Case{{"-help"}, "<usage>"},
        Case{{"-allow-host", "Wall.Example.Org"}, "", 8080, false, {"wall.example.org"}},
        Case{{"-allow-host=a,b.lan", "--allow-host", "c"}, "", 8080, false, {"a", "b.lan", "c"}},
        Case{{"-allow-host", "a,,b"}, "invalid value \"a,,b\" for flag -allow-host: empty host name"},
        Case{{"-allow-host="}, "invalid value \"\" for flag -allow-host: empty host name"},
        Case{{"-allow-host", "a/b"}, "invalid value \"a/b\" for flag -allow-host: not a host name"},
        Case{{"-allow-host", "wall.lan:80"}, "invalid value \"wall.lan:80\" for flag -allow-host: not a host name"},
        Case{{"-allow-host"}, "flag needs an argument: -allow-host"},
        Case{{"-record", "/srv/cameras"}, "", 8080, false, {}, "/srv/cameras"},
        Case{{"-record="}, "invalid value \"\" for flag -record: empty directory"},
        Case{{"-keep", "168h"}, "", 8080, false, {}, "", std::chrono::hours(168)},
        Case{{"-keep=1h30m"}, "", 8080, false, {}, "", std::chrono::minutes(90)},
        Case{{"-keep", "1.5h"}, "", 8080, false, {}, "", std::chrono::minutes(90)},
        Case{{"-keep", "0"}, ""},
        Case{{"-keep", "7d"}, "invalid value \"7d\" for flag -keep: parse error"},
        Case{{"-keep", "168"}, "invalid value \"168\" for flag -keep: parse error"},
        Case{{"-keep-free", "512M"}, "", 8080, false, {}, "", {}, 512ULL << 20},
        Case{{"-keep-free", "10%"}, "", 8080, false, {}, "", {}, (1ULL << 30) / 10},
        Case{{"-keep-free", "0"}, "", 8080, false, {}, "", {}, 0},
        Case{{"-keep-free", "2g"},
             "invalid value \"2g\" for flag -keep-free: not a size such as 512M, 2G or 10%"},
        Case{{"-keep-free", "101%"}, "invalid value \"101%\" for flag -keep-free: not a share from 0% to 100%"},
        Case{{"-keep-free", "99999999999T"},
             "invalid value \"99999999999T\" for flag -keep-free: not a size such as 512M, 2G or 10%"},
        // Parsing stops at the first word that is not a flag, as the server's does.
        Case{{"cameras", "-list"}, ""}));

}  // namespace
}  // namespace kavra::view
