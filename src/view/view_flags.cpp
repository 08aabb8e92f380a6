/*
 * Turns the arguments into a ViewCommandLine, or into the error text to print. One flag set, built
 * by viewFlags, serves both parsing and the usage text, so a flag added there appears in both. Its
 * handlers hold pointers into the ViewCommandLine passed in, which must therefore outlive the set.
 * Each handler written here returns an error text, empty on success, and changes its field only
 * once the value is accepted.
 */
#include "view/view_flags.hpp"

#include "shared/base/ascii.hpp"
#include "shared/program/flag_set.hpp"

#include <string_view>

namespace kavra::view {
namespace {

// A DNS name as a Host header carries it, without a port: letters, digits, '-' and '.',
// lower-cased, since the header is compared without case. IP addresses need no flag.
std::string addHostNames(std::string_view text, std::vector<std::string>& names) {
    // Gathered apart from `names`, so that a bad item later in the list leaves none of its
    // neighbours behind.
    std::vector<std::string> found;
    for (;;) {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        // Also catches a stray comma: "a," leaves an empty text after "a" is taken, and the next
        // round ends here.
        if (item.empty()) return "empty host name";
        std::string name;
        for (char c : item) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '-' || c == '.';
            if (!allowed) return "not a host name";
            name += asciiLower(c);
        }
        found.push_back(std::move(name));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    names.insert(names.end(), found.begin(), found.end());
    return {};
}

FlagSet viewFlags(ViewCommandLine& flags) {
    FlagSet set;
    set.addUint("port", flags.port, "HTTP port", 1, 65535);
    set.addBool("list", flags.list, "print the cameras found within 3 s as a table, and exit");
    std::vector<std::string>* names = &flags.allowedHosts;
    set.addValue(
        "allow-host", [names](std::string_view text) { return addHostNames(text, *names); },
        "one more name that requests may give in their Host header (repeatable, or comma-separated)");
    std::string* record = &flags.recordDirectory;
    set.addValue(
        "record",
        [record](std::string_view text) {
            // An empty recordDirectory means that nothing is recorded, so an empty value is
            // refused instead of quietly turning recording off.
            if (text.empty()) return std::string("empty directory");
            *record = text;
            return std::string();
        },
        "record every camera found into `dir`, one folder per camera (off when not given)");
    set.addDuration("segment", flags.segmentLength,
                    "length of a recording's files: each ends at the camera's first key frame after this");
    set.addDuration("keep", flags.retention.keep,
                    "delete recordings older than this, e.g. 168h (0: only when space runs short)");
    FreeSpaceFloor* floor = &flags.retention.floor;
    set.addValue(
        "keep-free",
        [floor](std::string_view text) {
            FloorParse parsed = parseFreeSpaceFloor(text);
            if (parsed.error.empty()) *floor = parsed.floor;
            return parsed.error;
        },
        "free `space` that recording leaves on its file system, as 512M, 2G or 10%; the oldest recordings go "
        "to keep it (default: 5% or 1G, whichever is larger)");
    return set;
}

}  // namespace

ViewParseOutcome parseViewCommandLine(const std::vector<std::string>& args) {
    ViewParseOutcome outcome;
    // The set is a temporary, gone before `outcome` is returned, so no handler is left pointing at
    // a moved object.
    FlagErrors errors = viewFlags(outcome.flags).parse(args);
    outcome.exitWithUsage = errors.exitWithUsage;
    outcome.errorOutput = std::move(errors.errorOutput);
    return outcome;
}

std::string viewUsageText(const std::string& program) {
    ViewCommandLine defaults;
    return viewFlags(defaults).usage(program);
}

}  // namespace kavra::view
