// Child processes for the zeroconf tests: programs the tests talk to (a bus, a stand-in
// daemon, a browser), and forked copies of the test itself that call the code under test
// with an environment and a standard error of their own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace kavra::testing {

// A running program; killed and reaped when the owner goes. Dies with the test too.
class Program {
public:
    // Starts `argv` (found on PATH) with `extraEnvironment` added; its standard output
    // is readable through readLine() when `captureOutput`, else inherited; its standard
    // error goes to `errorLog` when given, else is inherited.
    Program(const std::vector<std::string>& argv,
            const std::map<std::string, std::string>& extraEnvironment = {},
            bool captureOutput = false, const std::string& errorLog = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The next line of standard output without its newline; nothing at end of output or
    // when `limit` passes first.
    std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // All of standard output until the program ends or `limit` passes.
    std::string readAll(std::chrono::milliseconds limit);
    // Waits for the exit status (-signal when killed); nothing when `limit` passes.
    std::optional<int> wait(std::chrono::milliseconds limit);
    void stop();
    // Sends `signal` to the program while it runs.
    void signal(int signal);

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string pending_;
    std::optional<int> status_;
};

// The outcome of a forked run: the exit status (-signal when killed) and what it wrote
// to standard error.
struct ChildOutcome {
    int status = -1;
    std::string errorOutput;
};

// A fork of the test process that runs `body` with `environment` set (an empty value
// unsets the variable) and standard error captured, and exits with body's result.
class ForkedChild {
public:
    ForkedChild(const std::map<std::string, std::string>& environment, std::function<int()> body);
    ~ForkedChild();
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    // Waits for the end; a child still running after `limit` is killed (status -9).
    ChildOutcome finish(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Standard error so far.
    std::string errorOutput() const;

private:
    pid_t pid_ = -1;
    int errorFile_ = -1;
};

// Runs `body` in a ForkedChild and waits for it.
ChildOutcome runInChild(const std::map<std::string, std::string>& environment,
                        std::function<int()> body);

// Runs a shell command line and returns its exit status; for set-up steps (ip, mount).
int shell(const std::string& command);

}  // namespace kavra::testing
