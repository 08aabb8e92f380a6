#include "generators/command.hpp"

#include <array>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "base/error_text.hpp"
#include "generators/path_lookup.hpp"

extern char** environ;

namespace kavra {
namespace {

struct SpawnFileActions {
    posix_spawn_file_actions_t actions;
    SpawnFileActions() { ::posix_spawn_file_actions_init(&actions); }
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { ::posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

struct Pipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

std::optional<Pipe> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::optional<Error> openNullDevice(UniqueFd& into, int mode) {
    int fd = ::open("/dev/null", mode | O_CLOEXEC);
    // Named, unlike a refused start: "too many open files" alone would not say of what.
    if (fd < 0) return Error{"open /dev/null: " + errnoText(errno)};
    into.reset(fd);
    return std::nullopt;
}

std::optional<Error> spawn(Command& command, std::array<int, 3> standard) {
    SpawnFileActions files;
    // A source already at its target (a server started with a standard descriptor
    // closed) still reaches the child: dup2 onto itself clears close-on-exec.
    for (int target = 0; target < 3; ++target) {
        if (int rc = ::posix_spawn_file_actions_adddup2(&files.actions, standard[target], target))
            return Error{errnoText(rc)};
    }
    // Every descriptor of the server is close-on-exec; this keeps any that some library
    // opened without the flag from reaching the child.
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&files.actions, 3))
        return Error{errnoText(rc)};

    // The server ignores SIGPIPE so that broken pipes are ordinary errors; an ignored
    // signal would stay ignored across exec, so the child gets the defaults back.
    SpawnAttributes attributes;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigset_t noneBlocked;
    sigemptyset(&noneBlocked);
    ::posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
    ::posix_spawnattr_setsigmask(&attributes.attributes, &noneBlocked);
    ::posix_spawnattr_setflags(&attributes.attributes,
                               POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(command.name.data());
    for (std::string& arg : command.args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, command.path.c_str(), &files.actions, &attributes.attributes,
                           argv.data(), environ);
    if (rc != 0) return Error{errnoText(rc)};
    command.pid = pid;
    return std::nullopt;
}

}  // namespace

Command makeCommand(std::string_view name, std::span<const std::string_view> args) {
    Command command;
    command.name = std::string(name);
    for (std::string_view arg : args) command.args.emplace_back(arg);
    LookupResult found = lookPath(name);
    command.path = std::move(found.path);
    command.lookupError = std::move(found.error);
    return command;
}

UniqueFd stdinPipe(Command& command) {
    std::optional<Pipe> pipe = makePipe();
    if (!pipe) return UniqueFd();
    command.childStdin = std::move(pipe->readEnd);
    return std::move(pipe->writeEnd);
}

UniqueFd stdoutPipe(Command& command) {
    std::optional<Pipe> pipe = makePipe();
    if (!pipe) return UniqueFd();
    command.childStdout = std::move(pipe->writeEnd);
    return std::move(pipe->readEnd);
}

std::optional<Error> startCommand(Command& command) {
    // Whatever happens, the server keeps no copy of the child's descriptors afterwards,
    // so that its own pipe ends see end of file and broken pipes when the child is gone.
    UniqueFd childStdin = std::move(command.childStdin);
    UniqueFd childStdout = std::move(command.childStdout);
    if (command.lookupError) return command.lookupError;

    UniqueFd nullIn, nullOut;
    if (!childStdin) {
        if (auto failed = openNullDevice(nullIn, O_RDONLY)) return failed;
    }
    if (auto failed = openNullDevice(nullOut, O_WRONLY)) return failed;

    int in = childStdin ? childStdin.get() : nullIn.get();
    int out = childStdout ? childStdout.get() : nullOut.get();
    return spawn(command, {in, out, nullOut.get()});
}

}  // namespace kavra
