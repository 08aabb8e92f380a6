// Kavra: serves the camera's live MPEG-TS to every TCP client and announces itself by
// DNS-SD. Start-up parses the flags, opens the listener, starts the hub, the stream
// source and the accept loop on the event loop's thread, starts the other threads,
// registers the announcement, and then waits for good.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "shared/base/log.hpp"
#include "shared/base/task_registry.hpp"
#include "server/accept/accept_loop.hpp"
#include "shared/distribution/hub.hpp"
#include "shared/distribution/listener.hpp"
#include "server/generators/sources.hpp"
#include "shared/program/descriptor_limit.hpp"
#include "shared/program/event_loop.hpp"
#include "server/startup/flags.hpp"
#include "shared/program/signal_watcher.hpp"
#include "server/startup/source_tasks.hpp"
#include "server/startup/task_dump.hpp"
#include "shared/zeroconf/announcement.hpp"

int main(int argc, char** argv) {
    using namespace kavra;

    // Broken sockets and child pipes are ordinary write errors; a broken console still
    // ends the process (see the log facility).
    std::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();

    ParseOutcome parsed = parseCommandLine(std::vector<std::string>(argv, argv + argc));
    if (parsed.exitWithUsage) {
        writeConsole(2, parsed.errorOutput);
        return 2;
    }
    const CommandLine& flags = parsed.flags;

    if (flags.port == 0 || flags.port > 65535) tell("Invalid port");
    const auto port = static_cast<std::uint16_t>(flags.port & 0xffff);
    logEvent("Using port", port);

    ListenResult listening = openListener(port);
    if (!listening.socket) {
        tell(*listening.error);
        return 1;
    }

    // One thread runs every task, and every socket, pipe and timer operation starts on
    // it; the other threads only post to it. So the reactor's per-descriptor locks can
    // go, while the scheduler keeps its own.
    std::optional<boost::asio::io_context> loopHolder;
    if (std::optional<Error> failed = createEventLoop(loopHolder, BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO))
        fatal("Failed to create the event loop", *failed);
    boost::asio::io_context& loop = *loopHolder;
    boost::asio::ip::tcp::acceptor ln = watchListener(loop, listening);

    // Every task on the loop enters itself here for debug mode's dump; start-up is task 1.
    TaskRegistry tasks;
    SourceStats sourceStats;
    // The hub lives as long as start-up, which never returns; the source hands it each chunk.
    Hub hub(&tasks);

    if (flags.test) {
        logEvent("Using test stream");
        boost::asio::co_spawn(loop, testStream(hub, &sourceStats), boost::asio::detached);
    } else {
        boost::asio::co_spawn(loop, raspiCameraReader(hub, &sourceStats), boost::asio::detached);
    }
    auto sourceEntries = enterSourceTasks(tasks, flags.test, sourceStats);
    boost::asio::co_spawn(loop, acceptLoop(std::move(ln), hub, &tasks), boost::asio::detached);

    // The threads of the process, every one started here:
    // - the main thread: start-up, the announcement's registration included, and then it
    //   waits for good;
    // - the event loop's thread: the hub, the source, the accept loop and the mDNS
    //   responder as coroutines, and the announcement's state;
    // - the signal watcher's thread: SIGTERM, and SIGINT outside debug mode, make the
    //   announcement say goodbye before the signal ends the process; SIGINT in debug mode
    //   dumps the tasks;
    // - the D-Bus thread, only when there is a system bus: watches the Avahi daemon leave
    //   and return, registers with it again when it returns, and posts both to the loop.
    std::thread eventLoop;
    if (std::optional<Error> failed = startLoopThread(eventLoop, loop))
        fatal("Failed to start the event loop's thread", *failed);

    Announcement announcement(loop, "Kavra", "_kavra._tcp", port, &tasks);
    SignalWatcher::Routes routes{[&announcement] { announcement.sayGoodbye(goodbyeBound); }, {}};
    if (flags.debug) {
        // The dump's first entry stands for start-up, which waits while the watcher dumps.
        routes.dump = [&loop, &tasks] {
            dumpTasksAndExit(loop, TaskRegistry::headed(1, "start-up", "dumping the tasks after an interrupt"),
                             [&tasks] { return tasks.dump(); });
        };
    }
    SignalWatcher signals(std::move(routes));
    // Before registering: the built-in responder answers queries from its first moment,
    // and a stop that comes while registration is still under way must withdraw that too.
    if (std::optional<Error> failed = signals.start()) fatal("Failed to start the signal watcher's thread", *failed);

    announcement.start();
    // Debug mode takes the interrupt over only once start-up is done.
    if (flags.debug) signals.takeInterrupt();
    for (;;) ::pause();
}
