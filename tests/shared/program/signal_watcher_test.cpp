// Each signal reaches the route it should, in a child process of its own (threadsafe
// death tests re-run this program) whose routes say which one ran: SIGTERM, and SIGINT
// outside debug mode, lead to the goodbye and then end the process by the signal itself;
// SIGINT in debug mode leads to the dump once start-up has taken it over, and before that
// ends the process at once.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <unistd.h>
#include <utility>

#include "shared/base/log.hpp"
#include "shared/program/signal_watcher.hpp"

namespace kavra {
namespace {

struct Case {
    const char* what;
    int signal;
    bool debug;
    bool interruptTaken;  // start-up is done
    int endingSignal;     // 0: exited with status 0
    const char* errorOutput;
};

[[noreturn]] void receive(const Case& c) {
    SignalWatcher::Routes routes{[] { warn("goodbye"); }, {}};
    if (c.debug) {
        routes.dump = [] {
            warn("dump");
            std::_Exit(0);
        };
    }
    SignalWatcher watcher(std::move(routes));
    if (watcher.start()) std::_Exit(3);
    if (c.interruptTaken) watcher.takeInterrupt();
    // To the process, as a service manager or a terminal sends it.
    ::kill(::getpid(), c.signal);
    for (;;) ::pause();
}

TEST(SignalWatcherDeathTest, RoutesEachSignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Case cases[] = {
        {"SIGTERM", SIGTERM, false, false, SIGTERM, "^goodbye\n$"},
        {"SIGINT outside debug mode", SIGINT, false, false, SIGINT, "^goodbye\n$"},
        {"SIGTERM in debug mode", SIGTERM, true, true, SIGTERM, "^goodbye\n$"},
        {"SIGINT in debug mode", SIGINT, true, true, 0, "^dump\n$"},
        {"SIGINT in debug mode before start-up is done", SIGINT, true, false, SIGINT, "^$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.endingSignal == 0) {
            EXPECT_EXIT(receive(c), ::testing::ExitedWithCode(0), c.errorOutput);
        } else {
            EXPECT_EXIT(receive(c), ::testing::KilledBySignal(c.endingSignal), c.errorOutput);
        }
    }
}

// A watcher that goes ends its thread (or this test would not end) and leaves the signals
// at their default actions.
TEST(SignalWatcher, StopsAndGivesTheSignalsBackWhenDestroyed) {
    {
        SignalWatcher watcher({[] {}, {}});
        ASSERT_FALSE(watcher.start());
    }
    for (int signal : {SIGTERM, SIGINT}) {
        struct sigaction now {};
        ::sigaction(signal, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << signal;
    }
}

}  // namespace
}  // namespace kavra
