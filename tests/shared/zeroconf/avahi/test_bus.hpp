// A private system bus for the tests, and the stand-in Avahi daemon that sits on it.
#pragma once

#include "shared/zeroconf/avahi/processes.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kavra::testing {

// dbus-daemon with the repository's bus configuration, listening on a socket in a
// temporary directory; ready when constructed.
class TestBus {
public:
    TestBus();
    // The address to put in DBUS_SYSTEM_BUS_ADDRESS.
    const std::string& address() const { return address_; }
    std::string directory() const { return directory_.path().string(); }

private:
    TempDir directory_;
    std::string address_;
    std::unique_ptr<Program> daemon_;
};

// The stand-in daemon on `bus`: owns org.freedesktop.Avahi once constructed, refuses the
// methods named in `refuse`, and records every call it gets, one line each (see
// stand_in_avahi.py for the form).
class StandInAvahi {
public:
    explicit StandInAvahi(const TestBus& bus, const std::vector<std::string>& options = {});
    std::vector<std::string> recordedCalls() const;

private:
    std::string recordPath_;
    std::unique_ptr<Program> program_;
};

// Where the tests' helper files live in the source tree.
std::string testFile(const std::string& name);

}  // namespace kavra::testing
