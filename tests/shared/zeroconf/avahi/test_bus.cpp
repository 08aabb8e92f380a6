#include "shared/zeroconf/avahi/test_bus.hpp"

#include <sstream>
#include <stdexcept>

namespace kavra::testing {

std::string testFile(const std::string& name) {
    return std::string(KAVRA_SOURCE_DIR) + "/tests/shared/zeroconf/avahi/" + name;
}

TestBus::TestBus() {
    address_ = "unix:path=" + directory_.file("system_bus_socket");
    daemon_ = std::make_unique<Program>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + testFile("system-bus.conf"),
                                 "--address=" + address_, "--nofork", "--print-address"},
        std::map<std::string, std::string>{}, true,
        // It complains about resource limits it may not raise here; keep that out of sight.
        directory_.file("dbus-daemon.log"));
    // The address is printed once the bus listens.
    if (!daemon_->readLine()) throw std::runtime_error("dbus-daemon did not start");
}

StandInAvahi::StandInAvahi(const TestBus& bus, const std::vector<std::string>& options)
    : recordPath_(bus.directory() + "/stand-in-calls") {
    std::vector<std::string> argv = {"/usr/bin/python3", testFile("stand_in_avahi.py"),
                                     "--address", bus.address(), "--record", recordPath_};
    argv.insert(argv.end(), options.begin(), options.end());
    writeFile(recordPath_, "");
    program_ = std::make_unique<Program>(argv, std::map<std::string, std::string>{}, true);
    if (program_->readLine() != "ready") throw std::runtime_error("the stand-in did not start");
}

// Reads the file afresh each time, so the result holds the calls written so far, in order.
std::vector<std::string> StandInAvahi::recordedCalls() const {
    std::vector<std::string> calls;
    std::istringstream lines(readFile(recordPath_));
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    return calls;
}

}  // namespace kavra::testing
