#include "shared/zeroconf/avahi/avahi_on_link.hpp"

#include "support/private_namespaces.hpp"

#include <cstdlib>
#include <stdexcept>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace kavra::testing {

void isolateHost(const std::string& hostname) {
    if (!inPrivateNamespaces())
        throw std::runtime_error("only inside the tests' private namespaces");
    // Mounted once per process: a second tmpfs would hide whatever had been put in the first. The
    // host name below is set on every call.
    static bool runMounted = false;
    if (!runMounted) {
        if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
            throw std::runtime_error("cannot mount a private /run");
        runMounted = true;
    }
    if (::sethostname(hostname.data(), hostname.size()) != 0)
        throw std::runtime_error("cannot set the host name");
}

HostsFile::HostsFile(const std::string& text) {
    if (!inPrivateNamespaces())
        throw std::runtime_error("only inside the tests' private namespaces");
    // The file must exist before the mount, because a bind mount needs a source.
    writeFile(dir_.file("hosts"), text);
    if (::mount(dir_.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error("cannot bind-mount /etc/hosts");
}

// Detaching lazily lets the unmount go through even while some process still has the file open.
HostsFile::~HostsFile() { ::umount2("/etc/hosts", MNT_DETACH); }

BrowserLink::BrowserLink() : namespaceName_("kavra-browser-" + std::to_string(::getpid())) {
    if (!inPrivateNamespaces())
        throw std::runtime_error("only inside the tests' private namespaces");
    const std::string& ns = namespaceName_;
    // With set -e the first failing command ends the script, so its status reaches the check
    // below. The far end is moved before it gets its address, since a move to another namespace
    // drops addresses.
    std::string script =
        "set -e\n"
        "ip link add kavra-av0 type veth peer name kavra-av1\n"
        "ip netns add " + ns + "\n"
        "ip link set kavra-av1 netns " + ns + "\n"
        "ip addr add 192.0.2.1/24 dev kavra-av0\n"
        "ip link set kavra-av0 up\n"
        "ip -n " + ns + " addr add 192.0.2.2/24 dev kavra-av1\n"
        "ip -n " + ns + " link set kavra-av1 up\n"
        "ip -n " + ns + " link set lo up\n";
    if (shell(script) != 0) throw std::runtime_error("cannot set up the veth pair");
}

BrowserLink::~BrowserLink() {
    // Deleting one end removes the pair at once; a deleted namespace would take its end
    // away only later, when the kernel gets round to it, and the next test's pair would
    // find the name still taken.
    shell("ip link del kavra-av0 2>/dev/null; ip netns del " + namespaceName_ + " 2>/dev/null");
}

std::optional<std::string> BrowserLink::browse(const std::string& serviceType, int seconds) {
    Program browser({"ip", "netns", "exec", namespaceName_, "/usr/bin/python3",
                     testFile("browse_services.py"), serviceType, std::to_string(seconds)},
                    {}, true);
    // The wait is longer than the browser's own time, leaving room for it to start and finish: 5
    // seconds of browsing allow 25 here.
    return browser.readLine(std::chrono::seconds(3 * seconds + 10));
}

ViewerHost::ViewerHost(const BrowserLink& link) {
    holder_ = std::make_unique<Program>(
        std::vector<std::string>{"ip", "netns", "exec", link.namespaceName(), "unshare", "--mount", "--uts",
                                 "--propagation", "private", "sh", testFile("viewer_host.sh"), "kavra-av1",
                                 dir_.path().string()},
        std::map<std::string, std::string>{}, true);
    // The script reports in two lines, first its pid and then ready. The second is read only if
    // the first has the right prefix.
    const auto pidLine = holder_->readLine(std::chrono::seconds(30));
    if (!pidLine || pidLine->rfind("pid ", 0) != 0 || holder_->readLine() != "ready")
        throw std::runtime_error("the viewer's avahi-daemon did not start: " + readFile(dir_.file("viewer-avahi.log")));
    // Drops the four characters of the prefix, so "pid 1234" leaves "1234" for nsenter.
    pid_ = pidLine->substr(4);
}

// The pid file is read inside the viewer's mount namespace, where /run is the viewer's view of it,
// so this must run while the holder is still alive.
ViewerHost::~ViewerHost() {
    run("kill $(cat /run/viewer-pids) 2>/dev/null");
}

// -r and -w: the viewer's root and directory too, not the mount namespace's own root, which
// differs where the tests run in a chroot (a fresh root being tried) and would show the
// chroot's host instead of the viewer's /run.
std::vector<std::string> ViewerHost::command(const std::string& shellCommand) const {
    return {"nsenter", "-t", pid_, "-n", "-m", "-u", "-r", "-w",
            "env", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/viewer-bus", "sh", "-c", shellCommand};
}

// Output is read before the wait for the exit status. A status of -1 means that none came within 5
// seconds.
std::pair<int, std::string> ViewerHost::run(const std::string& shellCommand) const {
    Program program(command(shellCommand), {}, true);
    std::string output = program.readAll(std::chrono::seconds(60));
    return {program.wait(std::chrono::seconds(5)).value_or(-1), output};
}

RealAvahi::RealAvahi(const TestBus& bus) {
    std::map<std::string, std::string> environment = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}};
    daemon_ = std::make_unique<Program>(
        std::vector<std::string>{"avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits",
                                 "--no-proc-title", "-f", testFile("avahi-daemon.conf")},
        environment, false, bus.directory() + "/avahi-daemon.log");
    // Running (state 2) once it has its host name and the interface.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Asked again up to 100 times with 200 ms between, since the daemon may not be on the bus
        // yet; error output is thrown away.
        Program query({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.Avahi", "/",
                       "org.freedesktop.Avahi.Server.GetState"},
                      environment, true, "/dev/null");
        if (query.readAll(std::chrono::seconds(5)).find("int32 2") != std::string::npos) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    throw std::runtime_error("avahi-daemon did not start: " + readFile(bus.directory() + "/avahi-daemon.log"));
}

}  // namespace kavra::testing
