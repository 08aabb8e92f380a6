// The built server started with few descriptors, as `ulimit -n` leaves it: whatever runs
// out first, start-up ends with one log line that names what failed, and status 1; no
// abort, no second line from another task. A low soft limit under a high hard one is
// raised, and the server runs. Inside a private network namespace (see
// support/netns_main.cpp) made to look like a small LAN host.
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <fcntl.h>
#include <sys/wait.h>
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
#include "shared/zeroconf/mdns/responder.hpp"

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
// race with the announcement, so some limits have more than one possible ending. Every
// ending names its cause.
const std::string eventLoop = "Failed to create the event loop too many open files";
const std::string muxerIn = "Failed to get StdinPipe for muxer too many open files";
const std::string muxerOut = "Failed to get StdoutPipe for muxer too many open files";
const std::string muxerErr = "Failed to get StderrPipe for muxer too many open files";
const std::string sourceStart = "Failed to start subcommand open /dev/null: too many open files";
const std::string sourceReport = "Failed to start subcommand pipe: too many open files";
const std::string hostAddresses = "Could not determine host IP addresses for kavracam: too many open files";
const std::string mdnsSocket = "Could not open the mDNS IPv4 socket: too many open files";
const std::string multicastGroup = "Failed to join multicast group on all interfaces!";

enum class Mode { test, camera };

struct Case {
    const char* nofile;  // prlimit's --nofile: "soft:hard", or one value for both
    Mode mode;
    std::set<std::string> endings;  // empty: the server runs
};

const Case cases[] = {
    {"4", Mode::test, {eventLoop}},
    {"5", Mode::test, {eventLoop}},
    {"6", Mode::test, {muxerOut, hostAddresses, mdnsSocket}},
    {"7", Mode::test, {muxerOut, hostAddresses, mdnsSocket}},
    {"9", Mode::test, {muxerOut, muxerErr, sourceStart, sourceReport, hostAddresses, mdnsSocket, multicastGroup}},
    {"10", Mode::test, {muxerOut, muxerErr, sourceStart, sourceReport, hostAddresses, mdnsSocket, multicastGroup}},
    {"11", Mode::test, {muxerOut, muxerErr, sourceStart, sourceReport, hostAddresses, mdnsSocket, multicastGroup}},
    // The camera's muxer has a pipe on its input too, made first.
    {"6", Mode::camera, {muxerIn, hostAddresses, mdnsSocket}},
    {"8", Mode::camera, {muxerIn, muxerOut, muxerErr, hostAddresses, mdnsSocket}},
    {"10", Mode::camera, {muxerIn, muxerOut, muxerErr, sourceStart, hostAddresses, mdnsSocket, multicastGroup}},
    {"8:4096", Mode::test, {}},
};

class DescriptorLimits : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        becomePrivateHost("kavracam", "10.200.0.1");
        // The limits count from a server that has only its three standard descriptors, as
        // when a shell starts it; whatever ran this test may have left it more.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    }

    // A muxer that needs no plug-ins: real pipelines would each scan them under the limit;
    // and a stalled camera.
    void SetUp() override {
        writeFile(programs_.path() / "gst-launch-1.0",
                  "#!/bin/sh\nwhile :; do printf 'a picture'; sleep 0.1; done\n", fs::perms::owner_all);
        writeFile(programs_.path() / "raspivid", "#!/bin/sh\nexec sleep 600\n", fs::perms::owner_all);
    }

    std::unique_ptr<ServerProcess> start(const Case& c, std::uint16_t port) {
        std::vector<std::string> args{"/usr/bin/prlimit", "--nofile=" + std::string(c.nofile), "--", KAVRA_BINARY,
                                      "-port", std::to_string(port)};
        if (c.mode == Mode::test) args.push_back("-test");
        return std::make_unique<ServerProcess>(
            args,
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
        SCOPED_TRACE(std::string("--nofile=") + c.nofile + (c.mode == Mode::camera ? ", camera" : ", -test"));
        auto server = start(c, port++);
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
        auto server = start(c, 23150);
        ASSERT_TRUE(server->waitForErr("Registered via internal bonjour handler", 20s)) << server->err();
        std::ifstream limits("/proc/" + std::to_string(server->pid()) + "/limits");
        std::string line;
        while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
        }
        EXPECT_TRUE(std::regex_search(line, std::regex(R"(^Max open files +4096 +4096 )"))) << line;
        EXPECT_FALSE(server->wait(500ms).exited) << server->err();
    }
}

// Which start-up task runs out first is a race, so the responder's own ending is also
// shown here alone: with no descriptor left for its sockets, it names the cause, not a
// port 5353 that nothing holds.
TEST_F(DescriptorLimits, TheResponderWithoutDescriptorsNamesTheCauseNotThePort) {
    // In a child of this test, whose descriptor limit it spends; the answer comes back
    // through a pipe.
    int answer[2];
    ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        boost::asio::io_context loop;
        // The loop's own descriptors come with its first socket; then none is left.
        boost::asio::ip::udp::socket first(loop);
        leaveNoDescriptorFree();
        const auto error =
            mdns::startResponder(loop, {"kavra@kavracam", "_kavra._tcp", "local", 12345, "kavracam", {"host=kavracam"}});
        const std::string text = error ? error->text : "started";
        [[maybe_unused]] const ssize_t written = ::write(answer[1], text.data(), text.size());
        std::_Exit(0);
    }
    ::close(answer[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(answer[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(text, mdnsSocket);
}

}  // namespace
}  // namespace kavra::testing
