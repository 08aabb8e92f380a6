#include "server/generators/command.hpp"

#include <array>
#include <csignal>
#include <cerrno>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shared/base/error_text.hpp"
#include "server/generators/path_lookup.hpp"

extern char** environ;

namespace kavra {
namespace {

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

// Tells the server why the child could not become the program, and ends the child.
[[noreturn]] void failChild(int errorFd, int code) {
    [[maybe_unused]] ssize_t ignored = ::write(errorFd, &code, sizeof code);
    ::_exit(127);
}

// In the child, between fork and exec: async-signal-safe calls only, no allocation.
// Ends in the program, or writes the errno of what failed to `errorFd` and exits.
[[noreturn]] void becomeChild(const char* path, char* const* argv, std::array<int, 3> standard, int errorFd,
                              pid_t server) {
    // The server's handlers would run here, in the child, until the exec: back to the
    // defaults. SIGPIPE is ignored by the server so that broken pipes are ordinary
    // errors, and an ignored signal would stay ignored across exec.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (signal == SIGKILL || signal == SIGSTOP || ::sigaction(signal, nullptr, &current) != 0) continue;
        const bool caught = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
        if (caught || signal == SIGPIPE || signal == SIGINT) {
            struct sigaction defaults {};
            defaults.sa_handler = SIG_DFL;
            ::sigaction(signal, &defaults, nullptr);
        }
    }
    // The child goes when the server goes, however it ends (a fatal exit, a crash,
    // kill -9): a recorder that outlived it would hold the camera, and the restarted
    // server's recorder could not open it. A server that died before this line is caught
    // by the parent check.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failChild(errorFd, errno);
    if (::getppid() != server) ::_exit(127);

    // Every source out of the way of the targets first, so that one already sitting on
    // another's target (a server started with a standard descriptor closed) is not lost.
    const int movedErrorFd = ::fcntl(errorFd, F_DUPFD_CLOEXEC, 3);
    if (movedErrorFd < 0) failChild(errorFd, errno);
    errorFd = movedErrorFd;
    for (int& source : standard) {
        source = ::fcntl(source, F_DUPFD_CLOEXEC, 3);
        if (source < 0) failChild(errorFd, errno);
    }
    for (int target = 0; target < 3; ++target) {
        if (::dup2(standard[target], target) < 0) failChild(errorFd, errno);
    }
    // Every descriptor of the server is close-on-exec; this keeps any that some library
    // opened without the flag from reaching the child.
    if (errorFd > 3) ::close_range(3, static_cast<unsigned>(errorFd) - 1, 0);
    ::close_range(static_cast<unsigned>(errorFd) + 1, ~0U, 0);

    sigset_t noneBlocked;
    sigemptyset(&noneBlocked);
    ::sigprocmask(SIG_SETMASK, &noneBlocked, nullptr);
    ::execve(path, argv, environ);
    failChild(errorFd, errno);
}

// Forks and execs by hand: posix_spawn has no attribute for the death signal above.
std::optional<Error> spawn(Command& command, std::array<int, 3> standard) {
    std::vector<char*> argv;
    argv.push_back(command.name.data());
    for (std::string& arg : command.args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The child reports a failed exec through this pipe; a successful one closes it.
    std::optional<Pipe> report = makePipe();
    if (!report) return Error{"pipe: " + errnoText(errno)};

    // No handler may run in the child before it has put the defaults back.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t server = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) becomeChild(command.path.c_str(), argv.data(), standard, report->writeEnd.get(), server);
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return Error{errnoText(forkError)};

    report->writeEnd.reset();
    int childError = 0;
    ssize_t n;
    while ((n = ::read(report->readEnd.get(), &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof childError)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return Error{errnoText(childError)};
    }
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

UniqueFd stderrPipe(Command& command) {
    std::optional<Pipe> pipe = makePipe();
    if (!pipe) return UniqueFd();
    command.childStderr = std::move(pipe->writeEnd);
    return std::move(pipe->readEnd);
}

std::optional<Error> startCommand(Command& command) {
    // Whatever happens, the server keeps no copy of the child's descriptors afterwards,
    // so that its own pipe ends see end of file and broken pipes when the child is gone.
    UniqueFd childStdin = std::move(command.childStdin);
    UniqueFd childStdout = std::move(command.childStdout);
    UniqueFd childStderr = std::move(command.childStderr);
    if (command.lookupError) return command.lookupError;

    UniqueFd nullIn, nullOut;
    if (!childStdin) {
        if (auto failed = openNullDevice(nullIn, O_RDONLY)) return failed;
    }
    if (auto failed = openNullDevice(nullOut, O_WRONLY)) return failed;

    int in = childStdin ? childStdin.get() : nullIn.get();
    int out = childStdout ? childStdout.get() : nullOut.get();
    int err = childStderr ? childStderr.get() : nullOut.get();
    return spawn(command, {in, out, err});
}

}  // namespace kavra
