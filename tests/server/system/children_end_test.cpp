// The server's children end with it, however it ends: a recorder that outlived the
// server would keep the camera from the restarted one. Killed with SIGKILL, the server
// has no chance to clean up, so the children must be ended by the kernel. And the other
// way round: a child's end ends the server, even a muxer's while the camera is stalled.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <net/if.h>
#include <sstream>
#include <thread>

#include "support/files.hpp"
#include "support/server_process.hpp"

namespace kavra::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...; comm may hold spaces and parentheses.
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        char state = 0;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == parent) children.push_back(std::stoi(name));
    }
    return children;
}

// The name the kernel keeps for a process (its program's, at most 15 characters).
std::string commandOf(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Gone, or ended and waiting to be reaped by whoever adopted it.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    rest >> state;
    return state == 'Z' || state == 'X';
}

struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::size_t children;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// All suites of this program run in one namespace, which becomes a private host once
// (the server's suite may have made it one already).
void becomeKavrakids() {
    if (::if_nametoindex("kavra0") == 0) becomePrivateHost("kavrakids", "10.200.0.1");
}

class ChildrenEndTest : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() { becomeKavrakids(); }
    TempDir dir_;
};

class ServerEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { becomeKavrakids(); }
    TempDir dir_;
};

TEST_P(ChildrenEndTest, NoChildOutlivesAKilledServerByASecond) {
    // A stalled camera: a recorder that never writes, in front of the real muxer.
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    writeFile(bin / "raspivid", "#!/bin/sh\nexec sleep 600\n", fs::perms::owner_all);
    std::vector<std::string> args{KAVRA_BINARY};
    args.insert(args.end(), GetParam().flags.begin(), GetParam().flags.end());
    ServerProcess server(args, {{"PATH", bin.string() + ":/usr/bin:/bin"},
                                {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kavra-test-bus"}});

    std::vector<pid_t> children;
    for (auto end = std::chrono::steady_clock::now() + 20s;
         children.size() < GetParam().children && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(50ms);
        children = childrenOf(server.pid());
    }
    ASSERT_EQ(children.size(), GetParam().children) << server.err();

    server.kill(SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    auto allEnded = [&children] { return std::all_of(children.begin(), children.end(), ended); };
    while (!allEnded() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    for (pid_t child : children) {
        EXPECT_TRUE(ended(child)) << "child " << child << " outlived the server";
        if (!ended(child)) ::kill(child, SIGKILL);
    }
}

// Nothing writes to a stalled camera's muxer, so only the end of the muxer's output tells
// that it is gone: the server ends at once rather than serve nothing for ever.
TEST_F(ServerEndTest, AKilledMuxerEndsTheServerWhileTheCameraIsStalled) {
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    writeFile(bin / "raspivid", "#!/bin/sh\nexec sleep 600\n", fs::perms::owner_all);
    ServerProcess server({KAVRA_BINARY, "-port", "23303"},
                         {{"PATH", bin.string() + ":/usr/bin:/bin"},
                          {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kavra-test-bus"}});

    pid_t muxer = -1;
    for (auto end = std::chrono::steady_clock::now() + 20s; muxer < 0 && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(50ms);
        for (pid_t child : childrenOf(server.pid()))
            if (commandOf(child) == "gst-launch-1.0") muxer = child;
    }
    ASSERT_GT(muxer, 0) << server.err();

    ::kill(muxer, SIGKILL);
    const Ended ended = server.wait(5s);
    EXPECT_TRUE(ended.exited) << server.err();
    EXPECT_EQ(ended.status, 1);
    expectLogLine(server.err(), "Failed to read from muxer EOF");
}

INSTANTIATE_TEST_SUITE_P(Modes, ChildrenEndTest,
                         ::testing::Values(Case{"TestPattern", {"-test", "-port", "23301"}, 1},
                                           Case{"StalledCamera", {"-port", "23302"}, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavra::testing
