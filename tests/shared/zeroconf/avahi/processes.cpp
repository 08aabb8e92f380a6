/*
 * Starts child processes and collects their results under deadlines. Program forks and executes a
 * command, while ForkedChild forks the test itself and runs a function in the copy. Both wait
 * through waitUntil(), which polls and turns the raw status into an exit status or a negated
 * signal number. A child can be reaped only once, so Program remembers its status and ForkedChild
 * forgets its pid. Program's two readers share pending_, which holds bytes read but not yet handed
 * out.
 */
#include "shared/zeroconf/avahi/processes.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace kavra::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Exit status 3 gives 3, death by SIGKILL gives -9.
int decodeStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
    return -1;
}

// Asks at least once even when the deadline has passed, so a limit of zero is a plain check.
std::optional<int> waitUntil(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int raw = 0;
        pid_t done = ::waitpid(pid, &raw, WNOHANG);
        if (done == pid) return decodeStatus(raw);
        if (done < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void setEnvironment(const std::map<std::string, std::string>& environment) {
    for (const auto& [key, value] : environment) {
        if (value.empty())
            ::unsetenv(key.c_str());
        else
            ::setenv(key.c_str(), value.c_str(), 1);
    }
}

}  // namespace

Program::Program(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& extraEnvironment, bool captureOutput,
                 const std::string& errorLog) {
    int pipeEnds[2] = {-1, -1};
    // Close-on-exec keeps the pipe out of other programs; a stray copy of the write end would hide
    // the end of output. dup2() clears the flag on the copy at descriptor 1.
    if (captureOutput && ::pipe2(pipeEnds, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Unlike setEnvironment(), an empty value is set as an empty string here.
        for (const auto& [key, value] : extraEnvironment) ::setenv(key.c_str(), value.c_str(), 1);
        if (captureOutput) ::dup2(pipeEnds[1], 1);
        if (!errorLog.empty()) {
            // Appending keeps what an earlier program wrote to the same log.
            int log = ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (log >= 0) ::dup2(log, 2);
        }
        std::vector<char*> args;
        for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // The parent must drop its write end, or reading would never reach the end of output.
    if (captureOutput) {
        ::close(pipeEnds[1]);
        output_ = pipeEnds[0];
    }
}

Program::~Program() {
    stop();
    if (output_ >= 0) ::close(output_);
}

std::optional<std::string> Program::readLine(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        // Buffered text comes first: after reading "a\nb" this returns "a" and keeps "b" for the
        // next call.
        auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (output_ < 0 || left.count() <= 0) return std::nullopt;
        pollfd ready{output_, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the deadline check above ends the
        // loop.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

std::string Program::readAll(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (output_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd ready{output_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n <= 0) break;
        pending_.append(buffer, static_cast<size_t>(n));
    }
    // Whatever has arrived is returned, also when time runs out, and the buffer is left empty.
    return std::exchange(pending_, {});
}

std::optional<int> Program::wait(std::chrono::milliseconds limit) {
    // A second waitpid() on a reaped child would fail, so the first status is kept.
    if (!status_ && pid_ > 0) status_ = waitUntil(pid_, Clock::now() + limit);
    return status_;
}

void Program::signal(int signal) {
    // Once reaped, the pid may belong to another process, so nothing is sent.
    if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

void Program::stop() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGTERM);
    // Five seconds to finish in order, then SIGKILL.
    if (!wait(std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(5));
    }
}

ForkedChild::ForkedChild(const std::map<std::string, std::string>& environment,
                         std::function<int()> body) {
    // An unnamed memory file, unlike a pipe, does not fill up and block a child that writes much
    // before anyone reads.
    errorFile_ = ::memfd_create("child-stderr", MFD_CLOEXEC);
    if (errorFile_ < 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        setEnvironment(environment);
        ::dup2(errorFile_, 2);
        ::_exit(body());
    }
}

ForkedChild::~ForkedChild() {
    // A zero limit kills a child that is still running.
    if (pid_ > 0) finish(std::chrono::milliseconds(0));
    ::close(errorFile_);
}

ChildOutcome ForkedChild::finish(std::chrono::milliseconds limit) {
    ChildOutcome outcome;
    if (pid_ > 0) {
        auto status = waitUntil(pid_, Clock::now() + limit);
        if (!status) {
            ::kill(pid_, SIGKILL);
            status = waitUntil(pid_, Clock::now() + std::chrono::seconds(5));
        }
        outcome.status = status.value_or(-1);
        // Marks the child as reaped; a later finish() returns status -1 with the same error text.
        pid_ = -1;
    }
    outcome.errorOutput = errorOutput();
    return outcome;
}

std::string ForkedChild::errorOutput() const {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        // The child's descriptor shares its file offset with this one, so a plain read() would
        // move the place where the child writes next.
        ssize_t n = ::pread(errorFile_, buffer, sizeof buffer, offset);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return text;
}

ChildOutcome runInChild(const std::map<std::string, std::string>& environment,
                        std::function<int()> body) {
    ForkedChild child(environment, std::move(body));
    return child.finish();
}

int shell(const std::string& command) {
    return decodeStatus(std::system(command.c_str()));
}

}  // namespace kavra::testing
