// The built server started with few descriptors, as `ulimit -n` leaves it: whatever runs
// out first, start-up ends with one log line that names what failed, and status 1; no
// abort, no second line from another task. A low soft limit under a high hard one is
// raised, and the server runs. Inside a private network namespace (see
// support/netns_main.cpp) made to look like a small LAN host.
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/server_process.hpp"

namespace kavra::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The messages of the log entries; plain lines (such as the D-Bus client's notice that
// there is no bus) are left out.
std::vector<std::string> entryMessages(const std::string& err) {
    std::vector<std::string> messages = logMessages(err);
    std::erase_if(messages, [](const std::string& m) { return m.starts_with("<no prefix> "); });
    return messages;
}

// What start-up may run out on first at a given limit; the event loop and the source
// race with the announcement, so some limits have more than one possible ending.
const std::string eventLoop = "Failed to create the event loop too many open files";
const std::string sourcePipe = "Failed to get StdoutPipe for muxer";
const std::string sourceStart = "Failed to start subcommand open /dev/null: too many open files";
const std::string sourceReport = "Failed to start subcommand pipe: too many open files";
const std::string hostAddresses = "Could not determine host IP addresses for kavracam: too many open files";
const std::string multicastGroup = "Failed to join multicast group on all interfaces!";

struct Case {
    const char* nofile;  // prlimit's --nofile: "soft:hard", or one value for both
    std::set<std::string> endings;  // empty: the server runs
};

const Case cases[] = {
    {"4", {eventLoop}},
    {"5", {eventLoop}},
    {"6", {sourcePipe, hostAddresses}},
    {"7", {sourcePipe, hostAddresses}},
    {"9", {sourcePipe, sourceStart, sourceReport, hostAddresses, multicastGroup}},
    {"10", {sourcePipe, sourceStart, sourceReport, hostAddresses, multicastGroup}},
    {"11", {sourcePipe, sourceStart, sourceReport, hostAddresses, multicastGroup}},
    {"8:4096", {}},
};

class DescriptorLimits : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        becomePrivateHost("kavracam", "10.200.0.1");
        // The limits count from a server that has only its three standard descriptors, as
        // when a shell starts it; whatever ran this test may have left it more.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    }

    // A muxer that needs no plug-ins: real pipelines would each scan them under the limit.
    void SetUp() override {
        writeFile(programs_.path() / "gst-launch-1.0",
                  "#!/bin/sh\nwhile :; do printf 'a picture'; sleep 0.1; done\n", fs::perms::owner_all);
    }

    std::unique_ptr<ServerProcess> start(const std::string& nofile, std::uint16_t port) {
        return std::make_unique<ServerProcess>(
            std::vector<std::string>{"/usr/bin/prlimit", "--nofile=" + nofile, "--", KAVRA_BINARY, "-test",
                                     "-port", std::to_string(port)},
            std::map<std::string, std::string>{
                {"PATH", programs_.path().string() + ":/usr/bin:/bin"},
                {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kavra-test-bus"}});
    }

    TempDir programs_;
};

TEST_F(DescriptorLimits, StartUpEndsWithOneLineNamingWhatFailed) {
    std::uint16_t port = 23100;
    for (const Case& c : cases) {
        if (c.endings.empty()) continue;
        SCOPED_TRACE(std::string("--nofile=") + c.nofile);
        auto server = start(c.nofile, port++);
        const Ended ended = server->wait(20s);
        const std::string err = server->err();
        EXPECT_TRUE(ended.exited) << err;
        EXPECT_EQ(ended.status, 1) << err;
        EXPECT_EQ(server->out(), "");
        std::vector<std::string> messages = entryMessages(err);
        ASSERT_FALSE(messages.empty()) << err;
        EXPECT_EQ(messages.front(), "Using port " + std::to_string(port - 1));
        std::erase(messages, "Using port " + std::to_string(port - 1));
        std::erase(messages, "Using test stream");
        ASSERT_EQ(messages.size(), 1u) << err;
        EXPECT_TRUE(c.endings.contains(messages.front())) << err;
    }
}

TEST_F(DescriptorLimits, ALowSoftLimitIsRaisedToTheHardOne) {
    for (const Case& c : cases) {
        if (!c.endings.empty()) continue;
        SCOPED_TRACE(std::string("--nofile=") + c.nofile);
        auto server = start(c.nofile, 23150);
        ASSERT_TRUE(server->waitForErr("Registered via internal bonjour handler", 20s)) << server->err();
        std::ifstream limits("/proc/" + std::to_string(server->pid()) + "/limits");
        std::string line;
        while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
        }
        EXPECT_TRUE(std::regex_search(line, std::regex(R"(^Max open files +4096 +4096 )"))) << line;
        EXPECT_FALSE(server->wait(500ms).exited) << server->err();
    }
}

}  // namespace
}  // namespace kavra::testing
