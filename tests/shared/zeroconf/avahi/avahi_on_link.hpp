// The real Avahi daemon on one end of a veth pair, with a browser's namespace on the
// other end, for tests that run inside their private network, UTS and mount namespaces.
//
//   this namespace: kavra-av0 192.0.2.1/24, the test bus, avahi-daemon, the code under test
//   browser namespace: kavra-av1 192.0.2.2/24, browse_services.py
#pragma once

#include "shared/zeroconf/avahi/test_bus.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavra::testing {

// Makes /run a private tmpfs (so daemons write nothing outside the test and the standard
// system bus socket is absent) and sets the host name. Refuses to run outside the
// private namespaces.
void isolateHost(const std::string& hostname);

// /etc/hosts replaced by `text` for as long as the owner lives (private mount namespace).
class HostsFile {
public:
    explicit HostsFile(const std::string& text);
    ~HostsFile();
    HostsFile(const HostsFile&) = delete;
    HostsFile& operator=(const HostsFile&) = delete;

private:
    TempDir dir_;
};

// A veth pair to a second network namespace, removed when the owner goes.
class BrowserLink {
public:
    BrowserLink();
    ~BrowserLink();
    BrowserLink(const BrowserLink&) = delete;
    BrowserLink& operator=(const BrowserLink&) = delete;

    static constexpr const char* localAddress = "192.0.2.1";
    static constexpr const char* localInterface = "kavra-av0";

    // The line browse_services.py prints for the first `serviceType` instance (e.g.
    // "_kavra._tcp.local.") found from the browser's namespace, or nothing.
    std::optional<std::string> browse(const std::string& serviceType, int seconds = 15);

    const std::string& namespaceName() const { return namespaceName_; }

private:
    std::string namespaceName_;
};

// The machine at the other end of a BrowserLink as users have it: host name "viewer",
// avahi-daemon on a bus of its own, nss-mdns for host names (viewer_host.sh). Its daemon
// starts with an empty cache, so what it finds it had to ask for.
class ViewerHost {
public:
    explicit ViewerHost(const BrowserLink& link);
    ~ViewerHost();
    ViewerHost(const ViewerHost&) = delete;
    ViewerHost& operator=(const ViewerHost&) = delete;

    // `shellCommand` run on the viewer, with its bus in DBUS_SYSTEM_BUS_ADDRESS.
    std::vector<std::string> command(const std::string& shellCommand) const;
    // Runs it to the end: its exit status and standard output.
    std::pair<int, std::string> run(const std::string& shellCommand) const;

private:
    TempDir dir_;
    std::unique_ptr<Program> holder_;
    std::string pid_;
};

// avahi-daemon with the repository's configuration on `bus`, running when constructed.
class RealAvahi {
public:
    explicit RealAvahi(const TestBus& bus);
    // SIGTERM, as a package upgrade stops it: it withdraws its records, then exits.
    void stop() { daemon_->stop(); }

private:
    std::unique_ptr<Program> daemon_;
};

}  // namespace kavra::testing
