// The whole server with no system bus at all: it falls back to its own responder, and a
// python-zeroconf browser and dig on the other end of a veth pair find it.
#include "zeroconf/mdns/peer_link.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kavra {
namespace {

using namespace std::chrono_literals;
using testing::shell;
using testing::testFile;
using testing::readFile;

// The built server, its standard output and error in one log file, killed at the end.
class ServerProcess {
public:
    ServerProcess(const std::vector<std::string>& args, const std::string& log) {
        std::vector<std::string> words = {KAVRA_BINARY};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/kavra-mdns-no-such-bus", 1);
        if (::posix_spawn(&pid_, KAVRA_BINARY, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
    }
    ~ServerProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    // Sends `signal` and waits for the end: the signal that ended it, or -1.
    int signalAndWait(int signal) {
        ::kill(pid_, signal);
        int status = 0;
        const pid_t ended = ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return ended > 0 && WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

TEST(WholeServer, WithoutABusFoundThroughTheBuiltInResponder) {
    testing::PeerLink link;
    const std::string log = "/run/kavra-mdns-server.log";
    ServerProcess server({"-test", "-port", "23457"}, log);
    bool registered = false;
    for (int wait = 0; wait < 200 && !registered && server.running(); ++wait) {
        registered = readFile(log).find(" Registered via internal bonjour handler\n") != std::string::npos;
        if (!registered) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(registered) << readFile(log);

    const auto browse = shell(link.inPeer("/usr/bin/python3 " + testFile("browse_service.py") +
                                          " _kavra._tcp.local. 10.77.0.2 10"));
    const std::string& out = browse.output;
    EXPECT_NE(out.find("name=kavra@camhost._kavra._tcp.local.\n"), std::string::npos) << out << readFile(log);
    EXPECT_NE(out.find("port=23457\n"), std::string::npos) << out;
    EXPECT_NE(out.find("address=10.77.0.1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("txt=host=CamHost\n"), std::string::npos) << out;

    const auto dig = shell(link.inPeer("dig -p 5353 @10.77.0.1 kavra@camhost._kavra._tcp.local SRV +time=2 +tries=2"));
    EXPECT_NE(dig.output.find("0 0 23457 CamHost.local."), std::string::npos) << dig.output;
    EXPECT_TRUE(server.running()) << readFile(log);
}

// A service manager stops the server with SIGTERM: a python-zeroconf browser drops the
// service at once, and the process still ends by the signal.
TEST(WholeServer, SigtermSaysGoodbyeToBrowsers) {
    testing::PeerLink link;
    const std::string log = "/run/kavra-mdns-goodbye.log";
    ServerProcess server({"-test", "-port", "23458"}, log);
    const std::string command = link.inPeer("/usr/bin/python3 " + testFile("watch_service.py") +
                                            " _kavra._tcp.local. 10.77.0.2 30");
    FILE* watcher = ::popen(command.c_str(), "r");
    ASSERT_NE(watcher, nullptr);
    char line[512];
    ASSERT_NE(std::fgets(line, sizeof line, watcher), nullptr) << readFile(log);
    double addedAt = 0;
    char name[256];
    ASSERT_EQ(std::sscanf(line, "%lf added %255s", &addedAt, name), 2) << line;
    EXPECT_STREQ(name, "kavra@camhost._kavra._tcp.local.");

    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(server.signalAndWait(SIGTERM), SIGTERM) << readFile(log);
    const bool removed = std::fgets(line, sizeof line, watcher) != nullptr;
    const auto after = std::chrono::steady_clock::now() - signalled;
    ::pclose(watcher);
    ASSERT_TRUE(removed) << "the browser still lists the service";
    EXPECT_NE(std::string(line).find(" removed kavra@camhost._kavra._tcp.local."), std::string::npos) << line;
    // python-zeroconf keeps a record with TTL 0 for one more second (RFC 6762 section 10.1).
    EXPECT_LT(after, 4s);
}

}  // namespace
}  // namespace kavra
