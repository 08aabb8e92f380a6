/*
 * Runs a server as a child process whose output goes to temporary files, and offers the checks and
 * host setup that tests need around it. Tests poll the error file for a line, then collect the
 * exit through wait or kill, which share one record of the child's end. The remaining helpers
 * probe the served stream, match log lines, and give the private namespace a host name and an
 * address.
 */
#include "support/server_process.hpp"

#include "support/private_namespaces.hpp"

#include "support/files.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kavra::testing {
namespace {

// mkstemp creates the file, which the spawn actions depend on: they open it for writing without
// O_CREAT.
std::string temporaryPath(const char* what) {
    std::string pattern = std::string("/tmp/kavra-") + what + "-XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd >= 0) ::close(fd);
    return pattern;
}

// Status is an exit code when the first field is true, and a signal number when it is false.
Ended decode(int status) {
    if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
    if (WIFSIGNALED(status)) return {false, WTERMSIG(status)};
    return {};
}

}  // namespace

// The child gets this process's environment with the caller's entries laid over it, so a key given
// in both takes the caller's value. The argv and envp arrays point into args and envText, which
// must outlive the spawn call.
ServerProcess::ServerProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment)
    : outPath_(temporaryPath("out")), errPath_(temporaryPath("err")) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : environment) merged[key] = value;
    std::vector<std::string> envText;
    for (const auto& [key, value] : merged) envText.push_back(key + "=" + value);

    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_TRUNC, 0);
    // posix_spawn does not search PATH, so args[0] has to be a path to the program.
    int failed = ::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("cannot start " + args[0]);
}

// Kills and reaps a child that is still running, so no test leaves a server or a zombie behind;
// after an earlier reap this does nothing.
ServerProcess::~ServerProcess() {
    kill(SIGKILL);
    ::unlink(outPath_.c_str());
    ::unlink(errPath_.c_str());
}

std::string ServerProcess::out() const { return readFile(outPath_); }
std::string ServerProcess::err() const { return readFile(errPath_); }

// Rereads the whole error file every 50 ms, so count includes matches from before the call. The
// check after the loop catches text written during the last sleep.
bool ServerProcess::waitForErr(const std::string& text, std::chrono::milliseconds timeout, int count) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    do {
        if (countOf(err(), text) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return countOf(err(), text) >= count;
}

// Polls without blocking, and looks at least once, so a timeout of 0 asks whether the child has
// ended. On timeout it returns a default Ended and leaves the child running.
Ended ServerProcess::wait(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!reaped_) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A child can be collected just once, so the result is kept for later calls of wait
            // and kill.
            reaped_ = true;
            ended_ = decode(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= end) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ended_;
}

// After a reap no signal is sent, because the system may have given the pid to another process.
Ended ServerProcess::kill(int signal) {
    if (!reaped_) {
        ::kill(pid_, signal);
        int status = 0;
        // These two signals are expected to end the child, so the call blocks until it does. After
        // another signal the result is not yet known, and wait has to collect it.
        if (signal == SIGKILL || signal == SIGTERM) {
            ::waitpid(pid_, &status, 0);
            reaped_ = true;
            ended_ = decode(status);
        }
    }
    return ended_;
}

std::string probeServedStream(std::uint16_t port) {
    const std::string command = "timeout 60 ffprobe -v quiet -show_entries stream=codec_name:format=format_name "
                                "-of compact tcp://127.0.0.1:" + std::to_string(port) + " 2>&1";
    // A server just started may not listen yet (slower under a sanitizer, with another test
    // beside it): ffprobe, refused, says nothing, and is asked again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string output;
    // The deadline is tested between attempts, so one slow ffprobe run, capped at 60 seconds, can
    // outlast the 20.
    while (output.empty() && std::chrono::steady_clock::now() < deadline) {
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
            ::pclose(pipe);
        }
        if (output.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return output;
}

std::vector<std::string> linesWith(const std::string& text, const std::string& what) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(what) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// The search finds substrings, so the whole message is compared too: "port 80" would also find a
// line ending in "port 8080".
void expectLogLine(const std::string& err, const std::string& message) {
    const auto lines = linesWith(err, message);
    ASSERT_EQ(lines.size(), 1u) << err;
    const auto messages = logMessages(lines[0]);
    EXPECT_FALSE(messages[0].starts_with("<no prefix> ")) << lines[0];
    EXPECT_EQ(messages[0], message) << lines[0];
}

// Must run before the server starts, so that it sees the new name, hosts file and interface. The
// guard comes first because each later step changes the host name, mounts or network of the
// current namespaces.
void becomePrivateHost(const std::string& hostname, const std::string& address) {
    if (!inPrivateNamespaces()) {
        throw std::runtime_error("becomePrivateHost outside a private namespace");
    }
    ::sethostname(hostname.c_str(), hostname.size());
    const std::string hosts = temporaryPath("hosts");
    std::ofstream(hosts) << "127.0.0.1 localhost\n::1 localhost\n" << address << " " << hostname << "\n";
    ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr);
    ::unlink(hosts.c_str());  // the mount keeps the file for as long as the namespace lives
    // Both ends are brought up because a veth interface has no carrier while its peer is down.
    const std::string setup = "ip link add kavra0 type veth peer name kavra1 && ip addr add " + address +
                              "/24 dev kavra0 && ip link set kavra0 up && ip link set kavra1 up";
    if (std::system(setup.c_str()) != 0) throw std::runtime_error("cannot set up " + setup);
}

}  // namespace kavra::testing
