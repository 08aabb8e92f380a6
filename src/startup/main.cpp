// Kavra: serves the camera's live MPEG-TS to every TCP client and announces itself by
// DNS-SD. Start-up parses the flags, opens the listener, starts the hub, the stream
// source and the accept loop on the event loop's thread, runs the announcement on its
// own thread, and then waits for good.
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

#include "base/error_text.hpp"
#include "base/log.hpp"
#include "base/task_registry.hpp"
#include "distribution/accept_loop.hpp"
#include "distribution/hub.hpp"
#include "distribution/listener.hpp"
#include "generators/sources.hpp"
#include "startup/descriptor_limit.hpp"
#include "startup/event_loop.hpp"
#include "startup/flags.hpp"
#include "startup/interrupt_dump.hpp"
#include "startup/source_tasks.hpp"
#include "zeroconf/termination_goodbye.hpp"
#include "zeroconf/zeroconf_listener.hpp"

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
    if (listening.fd < 0) {
        tell(listening.error);
        return 1;
    }

    // One thread runs every task, and every socket, pipe and timer operation starts on
    // it; only start-up posts to it from outside. So the reactor's per-descriptor locks
    // can go, while the scheduler keeps its own.
    std::optional<boost::asio::io_context> loopHolder;
    if (std::optional<Error> failed = createEventLoop(loopHolder, BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO))
        fatal("Failed to create the event loop", *failed);
    boost::asio::io_context& loop = *loopHolder;
    boost::asio::ip::tcp::acceptor ln(loop);
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        ::getsockname(listening.fd, reinterpret_cast<sockaddr*>(&address), &length);
        boost::system::error_code failed;
        ln.assign(address.ss_family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), listening.fd, failed);
        if (failed) fatal("Failed to watch the listener", Error{errorText(failed)});
    }

    // Every task on the loop enters itself here for debug mode's dump; start-up is task 1.
    TaskRegistry tasks;
    SourceStats sourceStats;
    // The hub and the source's hand-off live as long as start-up, which never returns.
    Hub hub(&tasks);
    UnbufferedChannel<Chunk> msgchan;
    msgchan.receiveWith([&hub](Chunk chunk) { hub.publish(chunk); });

    if (flags.test) {
        logEvent("Using test stream");
        boost::asio::co_spawn(loop, testStream(msgchan, &sourceStats), boost::asio::detached);
    } else {
        boost::asio::co_spawn(loop, raspiCameraReader(msgchan, &sourceStats), boost::asio::detached);
    }
    auto sourceEntries = enterSourceTasks(tasks, flags.test, sourceStats);
    boost::asio::co_spawn(loop, acceptLoop(std::move(ln), hub, &tasks), boost::asio::detached);
    std::thread eventLoop;
    if (std::optional<Error> failed = startLoopThread(eventLoop, loop))
        fatal("Failed to start the event loop's thread", *failed);

    auto announcement = describeAnnouncement(loop, "Kavra", "_kavra._tcp", port, &tasks);
    // Before registering: the built-in responder answers queries from its first moment,
    // and a stop that comes while registration is still under way must withdraw that too.
    // Debug mode keeps the interrupt for its dump.
    sayGoodbyeOnTermination(announcement, !flags.debug);
    installZeroconfListener(announcement);

    if (flags.debug) {
        waitForInterruptAndDump(loop, TaskRegistry::headed(1, "start-up", "dumping the tasks after an interrupt"),
                                [&tasks] { return tasks.dump(); });
    }
    for (;;) ::pause();
}
