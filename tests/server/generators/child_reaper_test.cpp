// Ended children do not stay zombies: each is reaped as soon as it ends, however it
// ended, and also where no process descriptor can be had.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "server/generators/child_reaper.hpp"
#include "server/generators/command.hpp"
#include "server/generators/sources.hpp"
#include "server/generators/test_support.hpp"

namespace kavra {
namespace {

using namespace std::chrono_literals;
using testing::Receiver;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

// A zombie keeps its /proc entry until it is reaped.
bool gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

bool reaped(pid_t pid) {
    errno = 0;
    return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD && gone(pid);
}

pid_t startShell(const std::string& script) {
    const std::string_view args[] = {"-c", script};
    Command shell = makeCommand("sh", args);
    EXPECT_FALSE(startCommand(shell).has_value());
    return shell.pid;
}

// Runs the reaper for `pid` until it ends, at most `limit`; whether it ended.
bool runReaper(pid_t pid, std::chrono::milliseconds pollInterval, std::chrono::milliseconds limit,
               const std::function<void()>& afterStart = {}) {
    boost::asio::io_context io;
    bool ended = false;
    boost::asio::co_spawn(io, reapWhenEnded(pid, pollInterval), [&](std::exception_ptr) {
        ended = true;
        io.stop();
    });
    if (afterStart) afterStart();
    io.run_for(limit);
    return ended;
}

TEST(ChildReaper, ReapsAChildHoweverItEnds) {
    const struct {
        const char* name;
        const char* script;
        bool killed;
    } cases[] = {
        {"exits at once", "exit 0", false},
        {"fails later", "sleep 0.3; exit 7", false},
        {"is killed", "exec sleep 30", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = startShell(c.script);
        // A long poll interval: only the process descriptor can end the wait in time.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(runReaper(pid, 1h, 10s, [&] { if (c.killed) ::kill(pid, SIGKILL); }));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_TRUE(reaped(pid));
    }
}

// With no descriptor left for the watch, the reaper looks now and then instead.
TEST(ChildReaper, ReapsWithoutADescriptorToWatch) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const pid_t pid = startShell("sleep 0.2");
            boost::asio::io_context io;
            bool ended = false;
            boost::asio::co_spawn(io, reapWhenEnded(pid, 50ms), [&](std::exception_ptr) {
                ended = true;
                io.stop();
            });
            // The loop gets its descriptors with its first timer; then none is left.
            boost::asio::steady_timer first(io);
            kavra::testing::leaveNoDescriptorFree();
            io.run_for(5s);
            std::_Exit(ended && reaped(pid) ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// A muxer can end while its output lives on in a process of its own (here a background
// sleep holds the pipe), so the source goes on; the ended muxer does not stay a zombie
// meanwhile.
TEST(ChildReaper, TheSourcesReapTheirChildren) {
    TempDir bin;
    testing::writeScript(bin.path() / "gst-launch-1.0", "sleep 3 &\nexit 0\n");
    testing::writeScript(bin.path() / "raspivid", "exec sleep 3\n");
    const std::string path = bin.path().string() + ":/usr/bin:/bin";
    ScopedEnv pathEnv("PATH", path.c_str());
    std::signal(SIGPIPE, SIG_IGN);

    boost::asio::io_context io;
    SourceStats stats;
    testing::StderrCapture log;
    Receiver hub;
    boost::asio::co_spawn(io, raspiCameraReader(hub, &stats), boost::asio::detached);
    io.run_for(1500ms);
    const std::string logText = log.text();
    const pid_t muxer = stats.muxerPid.load();
    ASSERT_GT(muxer, 0);
    EXPECT_EQ(logText, "");
    EXPECT_TRUE(reaped(muxer));
    EXPECT_FALSE(gone(stats.recorderPid.load()));
}

}  // namespace
}  // namespace kavra
