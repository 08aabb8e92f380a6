#include "shared/base/log.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace kavra {
namespace {

std::mutex& consoleLock() {
    static std::mutex lock;
    return lock;
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE && (fd == 1 || fd == 2)) {
                // SIGPIPE is ignored process-wide so that sockets and child pipes report
                // broken pipes as errors; a vanished console still ends the process.
                std::signal(SIGPIPE, SIG_DFL);
                ::raise(SIGPIPE);
            }
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

std::string logPrefix() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
    return buffer;
}

void writeLogEntry(std::string_view message) {
    std::string entry = logPrefix();
    entry += message;
    writeConsole(2, entry);
}

void writeConsole(int fd, std::string_view text) {
    std::lock_guard<std::mutex> hold(consoleLock());
    writeAll(fd, text);
}

namespace {

// The prefix, the text, and a line end unless the text brings its own.
std::string lineEntry(std::string_view text) {
    std::string entry = logPrefix();
    entry += text;
    if (entry.empty() || entry.back() != '\n') entry += '\n';
    return entry;
}

}  // namespace

void logBlock(std::string_view text) { writeConsole(2, lineEntry(text)); }

void writeFatalEntry(std::string_view message) {
    const std::string entry = lineEntry(message);
    // Never unlocked: whoever comes next waits until the process is gone.
    consoleLock().lock();
    writeAll(2, entry);
    ::_exit(1);
}

}  // namespace kavra
