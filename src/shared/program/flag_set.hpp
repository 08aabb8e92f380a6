// A command line parsed by the rules of Go's flag package, for any set of flags: one or
// two dashes, "=" forms, boolean spellings, unsigned numbers with 0x/0 prefixes, parsing
// stops at the first non-flag, the same error lines, and a usage text sorted by name.
// kavra and kavra-view each register their own flags here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kavra {

// What parsing produced besides the flags' values: the text to write on standard error
// before exiting with status 2 (an error line and the usage, or the usage alone for help).
struct FlagErrors {
    bool exitWithUsage = false;
    std::string errorOutput;
};

class FlagSet {
public:
    // A boolean: alone means true; a value only after "=".
    void addBool(std::string name, bool& target, std::string usage);

    // An unsigned number of up to 64 bits whose low 32 bits the target keeps; its value
    // at registration is the default. Values outside [lowest, highest] are out of range.
    void addUint(std::string name, std::uint32_t& target, std::string usage, std::uint64_t lowest = 0,
                 std::uint64_t highest = UINT64_MAX);

    // A duration in Go's form (go_duration.hpp); its value at registration is the default.
    // Listed as "duration". A text that does not parse is a "parse error", as in Go.
    void addDuration(std::string name, std::chrono::nanoseconds& target, std::string usage);

    // A flag whose every occurrence hands its text to `set`, which returns an error
    // reason (printed as the number parser's are) or an empty string. Listed as "value",
    // or, as in Go, by the name the usage puts in back quotes ("into `dir`": "-record dir").
    void addValue(std::string name, std::function<std::string(std::string_view)> set, std::string usage);

    // `args` starts with the program's name as invoked.
    FlagErrors parse(const std::vector<std::string>& args);

    // The usage text, headed with `program`.
    std::string usage(const std::string& program) const;

private:
    enum class Kind { boolean, unsignedNumber, duration, value };
    struct Flag {
        std::string name;
        Kind kind;
        std::string usage;
        std::string defaultText;  // shown unless "false", "0" or empty
        std::function<std::string(std::string_view)> set;
    };
    std::vector<Flag> flags_;
};

}  // namespace kavra
