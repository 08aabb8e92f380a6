// The fatal endings, each in a child process of GoogleTest's: one log line with the
// date prefix on standard error, then exit status 1.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "server/generators/sources.hpp"
#include "server/generators/test_support.hpp"

namespace kavra {
namespace {

using testing::Receiver;
using testing::TempDir;
namespace fs = std::filesystem;

enum class Source { camera, test };

using SourceFunction = boost::asio::awaitable<void> (*)(ChunkSink&, SourceStats*);

SourceFunction pick(Source source) {
    return source == Source::camera ? raspiCameraReader : testStream;
}

// The server's conditions: SIGPIPE ignored, the source running, the hub taking every
// chunk. `beforeRun` may spoil the process first. Returning at all is a test failure.
void runSource(Source source, const std::function<void()>& beforeRun = {}) {
    std::signal(SIGPIPE, SIG_IGN);
    boost::asio::io_context io;
    Receiver hub;
    boost::asio::co_spawn(io, pick(source)(hub, nullptr), boost::asio::detached);
    if (beforeRun) beforeRun();
    io.run_for(std::chrono::seconds(30));
}

void setPath(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }

const std::string fixtures = std::string(KAVRA_SOURCE_DIR) + "/tests/fixtures";

class FatalTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        fs::create_symlink(KAVRA_FAKE_CHILD, fakes_.path() / "raspivid");
        // A muxer that goes away after half a second, while the recorder keeps writing.
        testing::writeScript(fakes_.path() / "gst-launch-1.0", "sleep 0.5\n");
    }
    std::string fakePath() const { return fakes_.path().string() + ":/usr/bin:/bin"; }
    // First, so that the directories below (and those of death-test children, which
    // inherit TMPDIR) are made inside it.
    testing::TempRoot root_;
    TempDir empty_;
    TempDir fakes_;
};

TEST_F(FatalTest, MuxerMissing) {
    const std::string line = "Failed to start subcommand exec: \"gst-launch-1.0\": "
                             "executable file not found in $PATH";
    for (Source source : {Source::camera, Source::test}) {
        EXPECT_EXIT((setPath(empty_.path()), runSource(source)), ::testing::ExitedWithCode(1),
                    testing::onlyLogLine(line));
    }
    EXPECT_EXIT((::unsetenv("PATH"), runSource(Source::test)), ::testing::ExitedWithCode(1),
                testing::onlyLogLine(line));
    EXPECT_EXIT((setPath(""), runSource(Source::camera)), ::testing::ExitedWithCode(1),
                testing::onlyLogLine(line));
}

// The muxer is already running when the recorder's lookup fails; nothing is done to it.
TEST_F(FatalTest, RecorderMissing) {
    EXPECT_EXIT((setPath("/usr/bin:/bin"), runSource(Source::camera)),
                ::testing::ExitedWithCode(1),
                testing::onlyLogLine("Failed to start subcommand exec: \"raspivid\": "
                                     "executable file not found in $PATH"));
}

TEST_F(FatalTest, RecorderExits) {
    EXPECT_EXIT((setPath(fixtures + ":/usr/bin:/bin"), ::setenv("KAVRA_RASPIVID_SECONDS", "1", 1),
                 runSource(Source::camera)),
                ::testing::ExitedWithCode(1),
                testing::onlyLogLine("Failed to read from recorder EOF"));
}

// The muxer's end shows on both of its pipes at once: whichever the source meets first,
// the chunk loop's read or the pump's next write, ends the process.
TEST_F(FatalTest, MuxerExitsWhileRecorderRuns) {
    const std::string p = testing::logPrefixPattern;
    EXPECT_EXIT((setPath(fakePath()), runSource(Source::camera)), ::testing::ExitedWithCode(1),
                "^" + p + "(Failed to write to muxer write \\|1: broken pipe|Failed to read from muxer EOF)\n$");
}

// Nothing would come to the viewers again once the muxer's output has ended: however
// the muxer went, the source ends the process, in camera mode even while the recorder
// is silent (a stalled camera, whose pump never writes to find the muxer gone). What the
// muxer wrote before still reaches the hub.
TEST_F(FatalTest, MuxerEndingEndsTheProcess) {
    const struct {
        const char* name;
        const char* script;
    } endings[] = {
        {"exits at once", "exit 0\n"},
        {"writes, then fails", "printf 'the picture'\nexit 3\n"},
        {"is killed", "printf 'the picture'\nkill -KILL $$\n"},
        {"closes its output and lives on", "exec >&-\nsleep 2\n"},
    };
    TempDir stalled;
    testing::writeScript(stalled.path() / "raspivid", "exec sleep 30\n");
    for (Source source : {Source::camera, Source::test}) {
        for (const auto& ending : endings) {
            testing::writeScript(stalled.path() / "gst-launch-1.0", ending.script);
            EXPECT_EXIT((setPath(stalled.path().string() + ":/usr/bin:/bin"), runSource(source)),
                        ::testing::ExitedWithCode(1), testing::onlyLogLine("Failed to read from muxer EOF"))
                << (source == Source::camera ? "camera: " : "test: ") << ending.name;
        }
    }
}

// The whole of standard error is exactly these log lines, in this order.
std::string onlyLogLines(const std::vector<std::string>& messages) {
    std::string pattern = "^";
    for (const std::string& message : messages) pattern += testing::logPrefixPattern + testing::escapeRegex(message) + "\n";
    return pattern + "$";
}

// A child that ends says why on its standard error; its lines reach the log under its
// name before the fatal line about its end, even when the source meets the end of its
// output first.
TEST_F(FatalTest, AChildsLastLinesComeBeforeItsEnd) {
    const struct {
        const char* name;
        Source source;
        const char* recorder;
        const char* muxer;
        std::vector<std::string> lines;
    } cases[] = {
        {"a camera that is not there", Source::camera,
         "echo 'ERROR: *** no cameras available ***' >&2\nexit 70\n", "exec sleep 30\n",
         {"raspivid: ERROR: *** no cameras available ***", "Failed to read from recorder EOF"}},
        {"a camera muxer that fails", Source::camera, "exec sleep 30\n",
         "echo 'ERROR: pipeline could not be constructed' >&2\necho 'no element \"mpegtsmux\"' >&2\nexit 1\n",
         {"gst-launch-1.0: ERROR: pipeline could not be constructed", "gst-launch-1.0: no element \"mpegtsmux\"",
          "Failed to read from muxer EOF"}},
        {"a test muxer that fails", Source::test, "exit 0\n",
         "printf 'the picture'\nprintf 'ERROR: from element x264enc' >&2\nexit 1\n",
         {"gst-launch-1.0: ERROR: from element x264enc", "Failed to read from muxer EOF"}},
    };
    TempDir bin;
    for (const auto& c : cases) {
        testing::writeScript(bin.path() / "raspivid", c.recorder);
        testing::writeScript(bin.path() / "gst-launch-1.0", c.muxer);
        EXPECT_EXIT((setPath(bin.path().string() + ":/usr/bin:/bin"), runSource(c.source)),
                    ::testing::ExitedWithCode(1), onlyLogLines(c.lines))
            << c.name;
    }
}

// A child's own child may keep its standard error open long after it: the source waits
// for the last lines a moment only.
TEST_F(FatalTest, TheWaitForLastLinesIsShort) {
    TempDir bin;
    testing::writeScript(bin.path() / "raspivid", "echo 'going' >&2\n(exec >&-; sleep 8) &\nexit 0\n");
    testing::writeScript(bin.path() / "gst-launch-1.0", "exec sleep 30\n");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EXIT((setPath(bin.path().string() + ":/usr/bin:/bin"), runSource(Source::camera)), ::testing::ExitedWithCode(1),
                onlyLogLines({"raspivid: going", "Failed to read from recorder EOF"}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Pipes cannot be made once the descriptor limit is reached; the line says so. The limit
// is set after the event loop has its own descriptors, to the number of the first one
// that must fail.
struct PipeFailure {
    Source source;
    int pipesAllowed;
    const char* line;
};

const PipeFailure pipeFailures[] = {
    {Source::camera, 0, "Failed to get StdinPipe for muxer too many open files"},
    {Source::camera, 1, "Failed to get StdoutPipe for muxer too many open files"},
    {Source::camera, 2, "Failed to get StderrPipe for muxer too many open files"},
    {Source::test, 0, "Failed to get StdoutPipe for muxer too many open files"},
    {Source::test, 1, "Failed to get StderrPipe for muxer too many open files"},
};

void limitDescriptors(int pipesAllowed) {
    std::vector<int> free;
    for (int i = 0; i < 2 * pipesAllowed + 1; ++i) free.push_back(::dup(2));
    for (int fd : free) ::close(fd);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(free.back());
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(FatalTest, PipeCannotBeCreated) {
    for (const PipeFailure& c : pipeFailures) {
        EXPECT_EXIT((setPath(fakePath()),
                     runSource(c.source, [&c] { limitDescriptors(c.pipesAllowed); })),
                    ::testing::ExitedWithCode(1), testing::onlyLogLine(c.line))
            << c.line;
    }
}

}  // namespace
}  // namespace kavra
