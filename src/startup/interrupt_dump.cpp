#include "startup/interrupt_dump.hpp"

#include <boost/asio/post.hpp>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <unistd.h>

#include "base/log.hpp"

namespace kavra {
namespace {

// The interrupt's queue of capacity 1: the handler drops a byte into a pipe that start-up
// reads. Further interrupts find the pipe's first byte untaken and change nothing.
int interruptPipe[2] = {-1, -1};

extern "C" void onInterrupt(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(interruptPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

std::string frameTaskDump(std::string_view dump) {
    if (dump.size() > taskDumpBytes) dump = dump.substr(0, taskDumpBytes);
    std::string entry = "=== received SIGQUIT ===\n*** goroutine dump...\n";
    entry += dump;
    entry += "\n*** end\n";
    return entry;
}

void waitForInterruptAndDump(boost::asio::io_context& loop, const std::string& startupEntry,
                             std::function<std::string()> snapshot) {
    if (::pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        // Reads wait; only the handler's writes must never block.
        ::fcntl(interruptPipe[0], F_SETFL, 0);
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
    }

    // Waits in poll rather than in the read: ThreadSanitizer runs a handler only when its
    // thread is in a call it knows to block, which poll is and a pipe's read is not.
    pollfd ready{interruptPipe[0], POLLIN, 0};
    while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
    char byte;
    while (::read(interruptPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    logEvent("Exiting");

    std::promise<std::string> taken;
    std::future<std::string> dump = taken.get_future();
    boost::asio::post(loop, [&taken, &snapshot] { taken.set_value(snapshot()); });
    std::string text = startupEntry + dump.get();
    logBlock(frameTaskDump(text));
    ::_exit(0);
}

}  // namespace kavra
