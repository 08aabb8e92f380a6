// The built server end to end, with real gst-launch-1.0 pipelines and ffprobe as the
// viewer. Runs inside a private network namespace (see support/netns_main.cpp) that
// is made to look like a small LAN host.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "support/files.hpp"
#include "support/server_process.hpp"

namespace kavra::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string fixtures = KAVRA_SOURCE_DIR "/tests/fixtures";
// Meant for a single line: the debug test strips the prefix with it to compare the rest of a
// heading exactly.
const std::regex logPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// Starts the built server with a controlled PATH. The network namespace is prepared once for the
// whole suite, so the tests share its ports: each takes numbers of its own, and a port is used
// twice only where the clash itself is tested.
class ServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { becomePrivateHost("kavracam", "10.200.0.1"); }

    // The server with the given flags. No system bus: the built-in announcement answers.
    std::unique_ptr<ServerProcess> start(std::vector<std::string> flags, const std::string& path = defaultPath(),
                                         std::map<std::string, std::string> environment = {}) {
        // The program's path goes first as argv[0]; the usage text repeats it, which the command
        // line test relies on.
        flags.insert(flags.begin(), KAVRA_BINARY);
        // Set after the caller's variables, so these two win over entries of the same name in
        // `environment`.
        environment["PATH"] = path;
        environment["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/kavra-test-bus";
        return std::make_unique<ServerProcess>(flags, environment);
    }

    // The fixtures come first, so a program there is found before one of the same name in
    // /usr/bin.
    static std::string defaultPath() { return fixtures + ":/usr/bin:/bin"; }

    // A folder to put on PATH holding only the given programs: links or scripts.
    fs::path programFolder(const std::map<std::string, std::string>& scripts,
                           const std::vector<std::string>& links = {}) {
        // A new number for each call: a test that asks for several folders, as the missing
        // programs test does, never finds an earlier call's programs in its new one.
        fs::path folder = folders_.path() / std::to_string(folderCount_++);
        fs::create_directories(folder);
        for (const auto& [name, text] : scripts) writeFile(folder / name, text, fs::perms::owner_all);
        // The link keeps only the file name: /usr/bin/gst-launch-1.0 becomes gst-launch-1.0 in the
        // folder, the name a PATH lookup needs.
        for (const auto& program : links) fs::create_symlink(program, folder / fs::path(program).filename());
        return folder;
    }

    TempDir folders_;
    int folderCount_ = 0;
};

// Connects over loopback, waiting for a server that is still starting: 100 attempts with 50 ms
// between them, so about 5 s before it gives up. The caller owns the returned descriptor and must
// close it; on failure the socket is closed here and the result is -1.
int connectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The same socket is tried again after a refusal, which Linux allows.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        std::this_thread::sleep_for(50ms);
    }
    ::close(fd);
    return -1;
}

// What arrives on a connection within `duration`, and whether the server closed it.
std::pair<std::string, bool> receive(int fd, std::chrono::milliseconds duration) {
    std::string data;
    auto end = std::chrono::steady_clock::now() + duration;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Waits at most 50 ms at a time, so a silent connection overruns `duration` by little. A
        // timeout and an interrupted poll both just lead to another look at the clock.
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // 0 is an orderly close and a negative result an error such as a reset; both count as
        // closed, and what came before is still returned.
        if (n <= 0) return {data, true};
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return {data, false};
}

// The one log line that holds `text`, checked for the date and time prefix.
TEST_F(ServerTest, TestModeServesH264InMpegTs) {
    auto server = start({"-test", "-port", "23001"});
    EXPECT_NE(probeServedStream(23001).find("stream|codec_name=h264\nformat|format_name=mpegts"), std::string::npos);
    const std::string err = server->err();
    // The two lines must follow each other directly, the port before the source, each with its own
    // prefix.
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Using port 23001\n)"
                                                  R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Using test stream\n)")))
        << err;
    EXPECT_NE(err.find("New client: 127.0.0.1:"), std::string::npos) << err;
    EXPECT_EQ(server->out(), "");
}

TEST_F(ServerTest, CameraModeMuxesTheRecordersH264) {
    auto server = start({"-port", "23002"});
    EXPECT_NE(probeServedStream(23002).find("stream|codec_name=h264\nformat|format_name=mpegts"), std::string::npos)
        << server->err();
    EXPECT_EQ(server->err().find("Using test stream"), std::string::npos);
}

// gst-launch-1.0 writes progress lines to standard output unless told to be quiet; in the
// stream they would come before the first packet or break the packet grid later on.
TEST_F(ServerTest, CameraModeClientFromTheStartGetsOnlyWholeTransportPackets) {
    auto server = start({"-port", "23004"});
    int viewer = connectTo(23004);
    ASSERT_GE(viewer, 0);
    auto [data, closed] = receive(viewer, 4s);
    ::close(viewer);
    EXPECT_FALSE(closed) << server->err();
    // At least 20 packets must have come, or the loop below could pass on next to nothing.
    ASSERT_GE(data.size(), 20 * 188u) << server->err();
    // Transport packets are 188 bytes long and begin with the sync byte 0x47. One stray line in
    // the stream would shift every later packet off this grid. A partial packet at the end is not
    // looked at, since the reading may stop in the middle of one.
    for (std::size_t at = 0; at + 188 <= data.size(); at += 188)
        ASSERT_EQ(static_cast<unsigned char>(data[at]), 0x47u)
            << "packet at byte " << at << " begins with " << data.substr(at, 60);
}

TEST_F(ServerTest, TwoClientsReceiveIdenticalBytesFromWhenBothAreConnected) {
    auto server = start({"-test", "-port", "23003"});
    int first = connectTo(23003);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(server->waitForErr("New client:", 10s));
    // Takes what is sent before the second viewer joins. The second's first bytes are sent after
    // this, so they can be found in `a`, which begins where this reading stops.
    std::string early = receive(first, 1500ms).first;
    int second = connectTo(23003);
    ASSERT_GE(second, 0);
    // The 2 asks for a second such line; the first viewer's is already in the log.
    ASSERT_TRUE(server->waitForErr("New client:", 10s, 2));

    std::string a;
    std::string b;
    // Both viewers are read at the same time, so that neither falls behind while the other is
    // served.
    std::thread readFirst([&] { a = receive(first, 4s).first; });
    b = receive(second, 4s).first;
    readFirst.join();
    // Makes sure that the 4096 bytes searched for below are really there; a shorter piece could
    // match in the wrong place.
    ASSERT_GT(b.size(), 4096u);
    // The second viewer's stream is the first one's, from some chunk on, byte for byte.
    const auto offset = a.find(b.substr(0, 4096));
    ASSERT_NE(offset, std::string::npos);
    // The two readings stop at slightly different moments, so only the stretch that both cover is
    // compared. It must be more than half of `b`, or a match near the end of `a` would prove
    // little.
    const std::size_t common = std::min(b.size(), a.size() - offset);
    EXPECT_GT(common, b.size() / 2);
    EXPECT_TRUE(a.compare(offset, common, b, 0, common) == 0);
    ::close(first);
    ::close(second);
}

// With neither program on PATH, camera mode names the muxer; only when gst-launch-1.0 is found
// does the missing recorder come to light. The order of the lookups is therefore part of what is
// checked.
TEST_F(ServerTest, MissingProgramsEndTheServerWithTheLookupError) {
    struct Case {
        std::vector<std::string> flags;
        std::vector<std::string> onPath;
        std::string line;
    } cases[] = {
        {{"-test"}, {}, R"(Failed to start subcommand exec: "gst-launch-1.0": executable file not found in $PATH)"},
        {{}, {}, R"(Failed to start subcommand exec: "gst-launch-1.0": executable file not found in $PATH)"},
        {{}, {"/usr/bin/gst-launch-1.0"}, R"(Failed to start subcommand exec: "raspivid": executable file not found in $PATH)"},
    };
    std::uint16_t port = 23010;
    for (const auto& c : cases) {
        auto flags = c.flags;
        flags.push_back("-port");
        flags.push_back(std::to_string(port++));
        // PATH is this folder alone, without /usr/bin, or an installed program would be found
        // after all.
        auto server = start(flags, programFolder({}, c.onPath).string());
        Ended ended = server->wait(20s);
        EXPECT_TRUE(ended.exited);
        EXPECT_EQ(ended.status, 1);
        expectLogLine(server->err(), c.line);
    }
}

TEST_F(ServerTest, TheRecorderEndingEndsTheServer) {
    auto server = start({"-port", "23020"}, defaultPath(), {{"KAVRA_RASPIVID_SECONDS", "1"}});
    Ended ended = server->wait(30s);
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(ended.status, 1);
    expectLogLine(server->err(), "Failed to read from recorder EOF");
}

// A camera that fails says why on its standard error; the log says it too, under the
// recorder's name and before the end that it explains.
TEST_F(ServerTest, TheRecordersLastWordsComeBeforeItsEnd) {
    auto folder = programFolder(
        {{"raspivid", "#!/bin/sh\necho 'ERROR: *** no cameras available ***' >&2\nexit 70\n"}},
        {"/usr/bin/gst-launch-1.0"});
    auto server = start({"-port", "23022"}, folder.string() + ":/usr/bin:/bin");
    Ended ended = server->wait(20s);
    EXPECT_TRUE(ended.exited);
    // The server ends with its own status 1, not with the recorder's 70.
    EXPECT_EQ(ended.status, 1);
    const std::string err = server->err();
    expectLogLine(err, "raspivid: ERROR: *** no cameras available ***");
    expectLogLine(err, "Failed to read from recorder EOF");
    EXPECT_LT(err.find("raspivid: ERROR"), err.find("Failed to read from recorder EOF")) << err;
}

// Nothing would ever come again: the server ends rather than serve silence, so that a
// service manager can start it afresh.
TEST_F(ServerTest, TheTestMuxerEndingEndsTheServer) {
    auto folder = programFolder({{"gst-launch-1.0", "#!/bin/sh\nsleep 1\nprintf 'end of the picture'\n"}});
    auto server = start({"-test", "-port", "23021"}, folder.string() + ":/usr/bin:/bin");
    // The viewer has to join before the wait: the muxer lives for about a second, and the server
    // ends with it.
    int viewer = connectTo(23021);
    ASSERT_GE(viewer, 0);
    Ended ended = server->wait(20s);
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(ended.status, 1);
    const std::string err = server->err();
    expectLogLine(err, "Failed to read from muxer EOF");
    EXPECT_EQ(err.find("No data from muxer"), std::string::npos) << err;
    // Read after the server has gone: bytes already delivered stay readable on the socket, and
    // then the close shows.
    auto [data, closed] = receive(viewer, 2s);
    EXPECT_TRUE(closed);
    ::close(viewer);
}

TEST_F(ServerTest, APortInUseEndsStartUpWithTheListenError) {
    auto holder = start({"-test", "-port", "23030"});
    // This line comes only after a successful listen, as the last check of this test shows for the
    // second server. Without the wait the second server could get the port first.
    ASSERT_TRUE(holder->waitForErr("Using test stream", 10s));
    auto second = start({"-test", "-port", "23030"});
    Ended ended = second->wait(10s);
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(ended.status, 1);
    // The listen error goes to standard output as a bare line, while the port is named in the log.
    EXPECT_EQ(second->out(), "listen tcp :23030: bind: address already in use\n");
    expectLogLine(second->err(), "Using port 23030");
    EXPECT_EQ(second->err().find("Using test stream"), std::string::npos);
}

TEST_F(ServerTest, OutOfRangePortsAreReportedAndCutTo16Bits) {
    auto zero = start({"-test", "-port", "0"});
    // Both servers can run at once because the port numbers they end up with differ: 0 stays 0,
    // and 70000 - 65536 = 4464.
    auto wrapped = start({"-test", "-port", "70000"});
    // 70000 keeps its low 16 bits: the server listens on 4464.
    int viewer = connectTo(4464);
    EXPECT_GE(viewer, 0);
    EXPECT_TRUE(wrapped->waitForErr("New client:", 10s));
    // The message is a report and not an end: this server has already taken a viewer.
    EXPECT_EQ(wrapped->out(), "Invalid port\n");
    expectLogLine(wrapped->err(), "Using port 4464");
    EXPECT_TRUE(zero->waitForErr("Using port 0", 10s));
    EXPECT_EQ(zero->out(), "Invalid port\n");
    // Port 0 cannot be announced: the built-in responder refuses it.
    Ended ended = zero->wait(20s);
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(ended.status, 1);
    expectLogLine(zero->err(), "Missing port");
    ::close(viewer);
}

TEST_F(ServerTest, CommandLineErrorsPrintUsageAndExitWith2) {
    auto server = start({"-port", "abc"});
    Ended ended = server->wait(10s);
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(ended.status, 2);
    // Compared as a whole, so neither a log prefix nor a start-up line may appear around the usage
    // text.
    EXPECT_EQ(server->err(), std::string("invalid value \"abc\" for flag -port: invalid syntax\nUsage of ") +
                                 KAVRA_BINARY + ":\n  -debug\n    \tdebug go routines on exit\n  -port uint\n"
                                 "    \tport (default 12345)\n  -test\n    \tuse test stream\n");
    EXPECT_EQ(server->out(), "");
}

TEST_F(ServerTest, WithoutDebugAnInterruptEndsTheServerByItsDefaultAction) {
    auto server = start({"-test", "-port", "23040"});
    ASSERT_TRUE(server->waitForErr("Registered via internal bonjour handler", 20s)) << server->err();
    server->kill(SIGINT);
    Ended ended = server->wait(10s);
    // Not exited means ended by a signal, and `status` then holds the signal's number instead of
    // an exit code.
    EXPECT_FALSE(ended.exited);
    EXPECT_EQ(ended.status, SIGINT);
    EXPECT_EQ(server->err().find("Exiting"), std::string::npos);
}

TEST_F(ServerTest, DebugModeDumpsEveryTaskOnceOnInterruptsAndExitsWith0) {
    // One interrupt and a burst of four must give the same single dump. The ports are 23051 and
    // 23054, so the second round does not depend on the first having released its port.
    for (int interrupts : {1, 4}) {
        SCOPED_TRACE(std::to_string(interrupts) + " interrupts");
        const std::uint16_t port = static_cast<std::uint16_t>(23050 + interrupts);
        auto server = start({"-debug", "-test", "-port", std::to_string(port)});
        ASSERT_TRUE(server->waitForErr("Registered via internal bonjour handler", 20s)) << server->err();
        // The viewer stays connected through the dump: the connection handler's task and its peer
        // address are looked for below.
        int viewer = connectTo(port);
        ASSERT_TRUE(server->waitForErr("New client:", 10s));
        // The interrupt is taken over just after the announcement has returned.
        std::this_thread::sleep_for(300ms);
        // Signals of one kind that are still pending merge into one, so the server may see fewer
        // than four.
        for (int i = 0; i < interrupts; ++i) server->kill(SIGINT);
        Ended ended = server->wait(20s);
        EXPECT_TRUE(ended.exited);
        EXPECT_EQ(ended.status, 0);

        const std::string err = server->err();
        expectLogLine(err, "Exiting");
        EXPECT_EQ(countOf(err, "=== received SIGQUIT ===\n*** goroutine dump...\ntask 1 [start-up]:\n"), 1) << err;
        // Other tasks may log between the two; the entry itself is one piece with one prefix.
        auto headings = linesWith(err, "=== received SIGQUIT ===");
        // Stops here unless there is exactly one heading, since the next check reads the first
        // element.
        ASSERT_EQ(headings.size(), 1u) << err;
        EXPECT_EQ(std::regex_replace(headings[0], logPrefix, ""), "=== received SIGQUIT ===") << err;
        EXPECT_LT(err.find(" Exiting\n"), err.find("=== received SIGQUIT ===")) << err;
        for (const char* task : {"[hub]:", "[test-pattern source]:", "[accept loop]:", "[connection handler]:",
                                 "[mDNS reader, IPv4]:", "[mDNS probing and announcing]:"}) {
            EXPECT_EQ(countOf(err, task), 1) << task << "\n" << err;
        }
        EXPECT_NE(err.find("peer 127.0.0.1:"), std::string::npos) << err;
        // The closing marker is nine bytes with its two newlines, and nothing may be logged after
        // it.
        EXPECT_EQ(err.substr(err.size() - 9), "\n*** end\n");
        ::close(viewer);
    }
}

}  // namespace
}  // namespace kavra::testing
