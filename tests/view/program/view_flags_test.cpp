// kavra-view's flags follow the server's parser; what is its own: the port's range, and
// the names that -allow-host collects.
#include "view/view_flags.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace kavra::view {
namespace {

const std::string usage =
    "Usage of kavra-view:\n"
    "  -allow-host value\n"
    "    \tone more name that requests may give in their Host header (repeatable, or comma-separated)\n"
    "  -list\n"
    "    \tprint the cameras found within 3 s as a table, and exit\n"
    "  -port uint\n"
    "    \tHTTP port (default 8080)\n";

TEST(ViewFlags, UsageText) {
    EXPECT_EQ(viewUsageText("kavra-view"), usage);
}

struct Case {
    std::vector<std::string> args;  // after the program name
    std::string errorLine;          // empty: parsing succeeds; "<usage>": usage alone
    std::uint32_t port = 8080;
    bool list = false;
    std::vector<std::string> hosts = {};
};

// The command line, as a failing case names it.
void PrintTo(const Case& c, std::ostream* out) {
    *out << "kavra-view";
    for (const std::string& arg : c.args) *out << ' ' << arg;
}

class ViewFlagCases : public ::testing::TestWithParam<Case> {};

TEST_P(ViewFlagCases, Parse) {
    const Case& c = GetParam();
    std::vector<std::string> args = {"kavra-view"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ViewParseOutcome outcome = parseViewCommandLine(args);
    if (c.errorLine.empty()) {
        ASSERT_FALSE(outcome.exitWithUsage) << outcome.errorOutput;
        EXPECT_EQ(outcome.flags.port, c.port);
        EXPECT_EQ(outcome.flags.list, c.list);
        EXPECT_EQ(outcome.flags.allowedHosts, c.hosts);
    } else {
        EXPECT_TRUE(outcome.exitWithUsage);
        EXPECT_EQ(outcome.errorOutput, c.errorLine == "<usage>" ? usage : c.errorLine + "\n" + usage);
    }
}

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
        // Parsing stops at the first word that is not a flag, as the server's does.
        Case{{"cameras", "-list"}, ""}));

}  // namespace
}  // namespace kavra::view
