// A child program of the server: its command line, its standard descriptors and its start.
//
// A command is built first (the program is looked up then), its pipes are added, and
// only the start reports a failed lookup. Each standard descriptor that is not a pipe
// is the null device. The server never signals or kills a child itself; the kernel ends
// it when the server ends, however the server ends.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "shared/base/log.hpp"
#include "shared/base/unique_fd.hpp"

namespace kavra {

struct Command {
    std::string name;               // the child's argv[0], as written, not the path found
    std::vector<std::string> args;  // the arguments after argv[0]
    std::string path;               // what the lookup found
    std::optional<Error> lookupError;
    UniqueFd childStdin;            // the child's end of its stdin pipe, if there is one
    UniqueFd childStdout;           // the child's end of its stdout pipe, if there is one
    UniqueFd childStderr;           // the child's end of its stderr pipe, if there is one
    pid_t pid = -1;
};

Command makeCommand(std::string_view name, std::span<const std::string_view> args);

// Creates the pipe on the child's standard input and returns the server's writing end,
// or an empty owner when the pipe cannot be created (errno then says why). Both ends
// are close-on-exec.
UniqueFd stdinPipe(Command& command);

// Creates the pipe on the child's standard output and returns the server's reading end,
// or an empty owner when the pipe cannot be created (errno then says why). Both ends
// are close-on-exec.
UniqueFd stdoutPipe(Command& command);

// Creates the pipe on the child's standard error and returns the server's reading end,
// or an empty owner when the pipe cannot be created (errno then says why). Both ends
// are close-on-exec.
UniqueFd stderrPipe(Command& command);

// Starts the child with exactly three descriptors, the server's environment and working
// directory, SIGPIPE and SIGINT at their default actions and no signal blocked. The
// server's copies of the child's descriptors are closed right after the attempt.
std::optional<Error> startCommand(Command& command);

}  // namespace kavra
