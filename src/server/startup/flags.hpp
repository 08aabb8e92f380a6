// The command line: -port, -test and -debug, parsed by the same rules as Go's flag
// package (one or two dashes, "=" forms, boolean spellings, 0x/0 prefixes, exit status 2;
// see flag_set.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavra {

struct CommandLine {
    std::uint32_t port = 12345;
    bool test = false;
    bool debug = false;
};

// What parsing produced: the flags, or the text to write on standard error before
// exiting with status 2 (an error line and the usage, or the usage alone for help).
struct ParseOutcome {
    CommandLine flags;
    bool exitWithUsage = false;
    std::string errorOutput;
};

ParseOutcome parseCommandLine(const std::vector<std::string>& args);

// The usage text, headed with the program's name as invoked.
std::string usageText(const std::string& program);

}  // namespace kavra
