#include "shared/zeroconf/mdns/peer_link.hpp"

#include "support/private_namespaces.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kavra::testing {

Outcome runCommand(const std::string& command) {
    Outcome outcome;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return outcome;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.output.append(buffer, n);
    const int status = ::pclose(pipe);
    // A command killed by a signal has no exit code and reads -1, the same as one that could not
    // be started.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

std::string mdnsTestFile(const char* name) {
    return std::string(KAVRA_SOURCE_DIR) + "/tests/shared/zeroconf/mdns/" + name;
}

void isolateHost() {
    // Checked first, since the steps below change the host name and mount over /run and
    // /etc/hosts.
    if (!inPrivateNamespaces())
        throw std::runtime_error("only inside the tests' private namespaces");
    const std::string hosts = "/run/kavra-mdns-hosts";
    // The file doubles as the mark that the work is done.
    if (::access(hosts.c_str(), F_OK) == 0) return;
    const std::string hostname = "CamHost";
    if (::sethostname(hostname.data(), hostname.size()) != 0) throw std::runtime_error("sethostname");
    // A private /run keeps `ip netns add` from leaving anything on the machine.
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) throw std::runtime_error("mount /run");
    // The temporary stream is flushed and closed at the end of this statement, before the mount
    // below uses the file.
    std::ofstream(hosts) << "127.0.0.1 localhost\n::1 localhost\n10.77.0.1 CamHost\n127.0.1.1 loophost\n";
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error("bind-mount /etc/hosts");
}

PeerLink::PeerLink() : name_("kavra-mdns-peer-" + std::to_string(::getpid())) {
    isolateHost();
    const auto setup = runCommand(
        "set -e\n"
        "ip link add kvsrv type veth peer name kvpeer\n"
        "ip netns add " + name_ + "\n"
        "ip link set kvpeer netns " + name_ + "\n"
        // No duplicate address detection: a new link's IPv6 link-local addresses are usable
        // at once, as on a LAN up for more than a second or two. Otherwise they stay
        // tentative for up to 2 s, and where mDNS goes over IPv6 alone (IPv4 multicast under
        // qemu for arm64) a 3 s browse found one camera or none in 5 runs of 6.
        "sysctl -qw net.ipv6.conf.kvsrv.accept_dad=0\n"
        "ip netns exec " + name_ + " sysctl -qw net.ipv6.conf.kvpeer.accept_dad=0\n"
        "ip addr add 10.77.0.1/24 dev kvsrv\n"
        "ip link set kvsrv up\n"
        "ip route add 10.88.0.0/24 dev kvsrv\n"
        "ip -n " + name_ + " link set lo up\n"
        "ip -n " + name_ + " addr add 10.77.0.2/24 dev kvpeer\n"
        "ip -n " + name_ + " addr add 10.88.0.2/24 dev kvpeer\n"
        "ip -n " + name_ + " link set kvpeer up\n");
    if (setup.status != 0) throw std::runtime_error("cannot set up the veth pair: " + setup.output);
}

PeerLink::~PeerLink() {
    // kvsrv goes with its peer.
    runCommand("ip netns del " + name_ + " 2>/dev/null");
}

std::string PeerLink::inPeer(const std::string& command) const {
    // An unquoted pipe or && in the command would end the part that runs in the peer.
    return "ip netns exec " + name_ + " " + command;
}

}  // namespace kavra::testing
