/*
 * Parsing and the usage text both build their flag set through kavraFlags, so the flags accepted
 * and the flags described cannot drift apart.
 */
#include "server/startup/flags.hpp"

#include "shared/program/flag_set.hpp"

namespace kavra {
namespace {

// The three flags, registered in the order -port, -test, -debug.
FlagSet kavraFlags(CommandLine& flags) {
    FlagSet set;
    set.addUint("port", flags.port, "port");
    set.addBool("test", flags.test, "use test stream");
    set.addBool("debug", flags.debug, "debug go routines on exit");
    return set;
}

}  // namespace

std::string usageText(const std::string& program) {
    CommandLine defaults;
    return kavraFlags(defaults).usage(program);
}

ParseOutcome parseCommandLine(const std::vector<std::string>& args) {
    ParseOutcome outcome;
    // The set is bound to the fields of outcome.flags, so parsing fills the very object that is
    // returned; only the error results need copying.
    FlagErrors errors = kavraFlags(outcome.flags).parse(args);
    outcome.exitWithUsage = errors.exitWithUsage;
    outcome.errorOutput = std::move(errors.errorOutput);
    return outcome;
}

}  // namespace kavra
