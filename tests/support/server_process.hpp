// The built server (or any program) run as a child for system tests: its standard
// output and standard error go to files that the test reads while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/log_lines.hpp"

namespace kavra::testing {

struct Ended {
    bool exited = false;
    int status = -1;  // exit status, or the signal that ended it
};

class ServerProcess {
public:
    // `environment` entries replace or add variables of the test's own environment.
    ServerProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::string out() const;
    std::string err() const;

    // Waits until standard error holds `text` `count` times; false after the timeout.
    bool waitForErr(const std::string& text, std::chrono::milliseconds timeout, int count = 1) const;

    // Waits for the process to end by itself; nullopt-like (exited false, status -1) on timeout.
    Ended wait(std::chrono::milliseconds timeout);
    Ended kill(int signal);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string outPath_;
    std::string errPath_;
    bool reaped_ = false;
    Ended ended_;
};

// What ffprobe makes of the stream served on 127.0.0.1:`port` (codec and container, one
// "stream|…" and one "format|…" line), within a minute.
std::string probeServedStream(std::uint16_t port);

// Every line of `text` that holds `what`.
std::vector<std::string> linesWith(const std::string& text, const std::string& what);

// Expects `err` to hold `message` on exactly one line, a log entry of that message alone.
void expectLogLine(const std::string& err, const std::string& message);

// Makes this private namespace look like a small LAN host: the host name, an /etc/hosts
// of its own that resolves it to `address`, and a veth pair carrying that address, so
// that the built-in announcement has an address to publish. Only for NETNS tests.
void becomePrivateHost(const std::string& hostname, const std::string& address);

}  // namespace kavra::testing
