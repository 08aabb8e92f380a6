// What the children get from the server: their exact command lines with the bare
// program name as argv[0], exactly three descriptors wired as the sources' tables say,
// default SIGPIPE and SIGINT, no blocked signal; and what the server keeps: nothing of
// the child's side.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

#include "server/generators/command.hpp"
#include "server/generators/sources.hpp"
#include "server/generators/test_support.hpp"

namespace kavra {
namespace {

using testing::Receiver;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

struct ChildReport {
    std::vector<std::string> argv;
    std::map<int, std::string> fds;  // descriptor -> "target mode"
    std::string sigpipe, sigint, blocked;
};

// Splits the fake children's reports (see fake_child.cpp) out of the stream.
std::map<std::string, ChildReport> parseReports(const std::string& text) {
    std::map<std::string, ChildReport> reports;
    ChildReport current;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        std::string rest;
        std::getline(words >> std::ws, rest);
        if (kind == "argv") {
            current.argv.push_back(rest.substr(rest.find(' ') + 1));
        } else if (kind == "fd") {
            current.fds[std::stoi(rest)] = rest.substr(rest.find(' ') + 1);
        } else if (kind == "sigpipe") {
            current.sigpipe = rest;
        } else if (kind == "sigint") {
            current.sigint = rest;
        } else if (kind == "blocked") {
            current.blocked = rest;
        } else if (kind == "end") {
            reports[rest] = current;
            current = ChildReport{};
        }
    }
    return reports;
}

int countOpenDescriptors() { return static_cast<int>(testing::openDescriptors().size()); }

class ChildrenTest : public ::testing::Test {
protected:
    void SetUp() override {
        previousSigpipe_ = std::signal(SIGPIPE, SIG_IGN);
        fs::create_symlink(KAVRA_FAKE_CHILD, bin_.path() / "gst-launch-1.0");
        fs::create_symlink(KAVRA_FAKE_CHILD, bin_.path() / "raspivid");
    }
    void TearDown() override { std::signal(SIGPIPE, previousSigpipe_); }

    // Runs a source with only the fake children on PATH, while the server holds a
    // descriptor opened without close-on-exec and blocks a signal, until every named
    // child has reported.
    std::map<std::string, ChildReport> runSource(
        boost::asio::awaitable<void> (*source)(ChunkSink&, SourceStats*),
        std::vector<std::string> children) {
        boost::asio::io_context io;
        ScopedEnv path("PATH", bin_.path().c_str());
        int stray = ::open("/dev/zero", O_RDONLY);
        sigset_t usr1, previous;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        ::sigprocmask(SIG_BLOCK, &usr1, &previous);

        Receiver receiver;
        receiver.enough = [&children](const Receiver& r) {
            std::string text = testing::allText(r);
            for (const std::string& name : children) {
                if (text.find("end " + name + "\n") == std::string::npos) return false;
            }
            return true;
        };
        boost::asio::co_spawn(io, source(receiver, &stats_), boost::asio::detached);
        testing::runUntilReceived(io, receiver, std::chrono::seconds(20));

        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        ::close(stray);
        EXPECT_TRUE(receiver.done) << testing::allText(receiver);
        for (const Chunk& chunk : receiver.chunks) {
            EXPECT_GT(chunk->size, 0u);
            EXPECT_LE(chunk->size, videoBufferBytes);
        }
        return parseReports(testing::allText(receiver));
    }

    static void expectDefaultSignals(const ChildReport& report) {
        EXPECT_EQ(report.sigpipe, "default");
        EXPECT_EQ(report.sigint, "default");
        EXPECT_EQ(report.blocked, "none");
    }

    // First, so that the directories below (and those of death-test children, which
    // inherit TMPDIR) are made inside it.
    testing::TempRoot root_;
    TempDir bin_;
    SourceStats stats_;
    void (*previousSigpipe_)(int) = SIG_DFL;
};

TEST_F(ChildrenTest, CameraSourceStartsMuxerAndRecorderWithTheirArgumentsAndDescriptors) {
    auto reports = runSource(raspiCameraReader, {"gst-launch-1.0", "raspivid"});

    const ChildReport& muxer = reports["gst-launch-1.0"];
    EXPECT_EQ(muxer.argv, (std::vector<std::string>{
                              "gst-launch-1.0", "-q", "mpegtsmux", "name=muxer", "!", "fdsink",
                              "fdsrc", "do-timestamp=true", "!", "h264parse", "!", "muxer."}));
    EXPECT_EQ(muxer.fds, (std::map<int, std::string>{
                             {0, "pipe r"}, {1, "pipe w"}, {2, "pipe w"}}));
    expectDefaultSignals(muxer);

    const ChildReport& recorder = reports["raspivid"];
    EXPECT_EQ(recorder.argv,
              (std::vector<std::string>{"raspivid", "-pf", "baseline", "-b", "1000000", "-ih",
                                        "-f", "-vf", "-hf", "-t", "0", "-h", "720", "-w", "1280",
                                        "-fps", "25", "-ex", "night", "-ISO", "800", "-o", "-"}));
    EXPECT_EQ(recorder.fds, (std::map<int, std::string>{
                                {0, "/dev/null r"}, {1, "pipe w"}, {2, "pipe w"}}));
    expectDefaultSignals(recorder);

    EXPECT_GT(stats_.muxerPid.load(), 0);
    EXPECT_GT(stats_.recorderPid.load(), 0);
    EXPECT_GT(stats_.recorderBytes.load(), 0u);
}

TEST_F(ChildrenTest, TestSourceStartsOneMuxerWithItsArgumentsAndDescriptors) {
    auto reports = runSource(testStream, {"gst-launch-1.0"});

    const ChildReport& muxer = reports["gst-launch-1.0"];
    EXPECT_EQ(muxer.argv, (std::vector<std::string>{
                              "gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!",
                              "x264enc", "byte-stream=true", "!",
                              "video/x-h264,profile=baseline", "!", "mpegtsmux", "!", "fdsink"}));
    EXPECT_EQ(muxer.fds, (std::map<int, std::string>{
                             {0, "/dev/null r"}, {1, "pipe w"}, {2, "pipe w"}}));
    expectDefaultSignals(muxer);
    EXPECT_GT(stats_.muxerPid.load(), 0);
    EXPECT_EQ(stats_.recorderPid.load(), -1);
}

// A server started with standard input and output closed gets its stdout pipe's
// writing end as descriptor 1, the very number it must have in the child.
TEST_F(ChildrenTest, ServerWithoutStandardDescriptors) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto childOk = [this] {
        boost::asio::io_context io;
        ScopedEnv path("PATH", bin_.path().c_str());
        Receiver receiver;
        receiver.enough = [](const Receiver& r) {
            return testing::allText(r).find("end gst-launch-1.0\n") != std::string::npos;
        };
        boost::asio::co_spawn(io, testStream(receiver, nullptr), boost::asio::detached);
        ::close(0);
        ::close(1);
        testing::runUntilReceived(io, receiver, std::chrono::seconds(20));
        auto reports = parseReports(testing::allText(receiver));
        return reports["gst-launch-1.0"].fds ==
               std::map<int, std::string>{{0, "/dev/null r"}, {1, "pipe w"}, {2, "pipe w"}};
    };
    EXPECT_EXIT(std::_Exit(childOk() ? 0 : 2), ::testing::ExitedWithCode(0), "");
}

// After a start, successful or not, the server holds only its own pipe ends: the
// child's ends and the null device are closed, so end of file and broken pipes can
// happen at all.
TEST(CommandStart, ServerKeepsOnlyItsOwnPipeEnds) {
    ScopedEnv path("PATH", "/usr/bin:/bin");
    const std::string_view quickExit[] = {"-c", "exit 0"};

    int before = countOpenDescriptors();
    Command both = makeCommand("sh", quickExit);
    UniqueFd in = stdinPipe(both);
    UniqueFd out = stdoutPipe(both);
    ASSERT_TRUE(in && out);
    EXPECT_EQ(countOpenDescriptors(), before + 4);
    EXPECT_FALSE(startCommand(both));
    EXPECT_GT(both.pid, 0);
    EXPECT_EQ(countOpenDescriptors(), before + 2);

    Command missing = makeCommand("no-such-program-here", quickExit);
    UniqueFd missingOut = stdoutPipe(missing);
    std::optional<Error> failed = startCommand(missing);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text,
              "exec: \"no-such-program-here\": executable file not found in $PATH");
    EXPECT_EQ(countOpenDescriptors(), before + 3);
}

// A program that is found but cannot be run reports the system's own description.
TEST(CommandStart, RefusedStartGivesTheSystemsDescription) {
    TempDir dir;
    testing::writeFile(dir.path() / "broken", "#!/no/such/interpreter\n", fs::perms(0755));
    ScopedEnv path("PATH", dir.path().c_str());
    Command command = makeCommand("broken", {});
    std::optional<Error> failed = startCommand(command);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, "no such file or directory");
}

}  // namespace
}  // namespace kavra
