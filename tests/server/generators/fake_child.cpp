// Stands in for gst-launch-1.0 and raspivid in the tests, under whichever name it is run
// as (a symbolic link on a test's PATH). It first reports on standard output what the
// server gave it: its whole argv, every open descriptor with its target and access mode,
// and its signal settings. Then:
//   gst-launch-1.0: copies standard input to standard output until end of file, like a
//                   muxer that passes its input through;
//   raspivid:       writes "tick\n" every 100 ms, like a recorder that never stops, and so
//                   dies by SIGPIPE once its reader is gone.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) std::_Exit(3);
        done += static_cast<std::size_t>(n);
    }
}

std::string accessMode(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    switch (flags & O_ACCMODE) {
        case O_RDONLY: return "r";
        case O_WRONLY: return "w";
        default: return "rw";
    }
}

std::string describeTarget(int fd) {
    char target[256];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) return "?";
    target[n] = '\0';
    // "pipe:[12345]" -> "pipe"; the inode differs from run to run.
    std::string text = target;
    if (text.rfind("pipe:", 0) == 0) return "pipe";
    return text;
}

std::string report(const std::string& self, int argc, char** argv) {
    std::string out;
    for (int i = 0; i < argc; ++i) out += "argv " + std::to_string(i) + " " + argv[i] + "\n";
    DIR* dir = ::opendir("/proc/self/fd");
    std::vector<int> fds;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
    for (int fd : fds) {
        out += "fd " + std::to_string(fd) + " " + describeTarget(fd) + " " + accessMode(fd) + "\n";
    }
    struct sigaction action {};
    ::sigaction(SIGPIPE, nullptr, &action);
    out += std::string("sigpipe ") + (action.sa_handler == SIG_IGN ? "ignored" : "default") + "\n";
    ::sigaction(SIGINT, nullptr, &action);
    out += std::string("sigint ") + (action.sa_handler == SIG_IGN ? "ignored" : "default") + "\n";
    sigset_t blocked;
    ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
    bool anyBlocked = false;
    for (int s = 1; s < NSIG; ++s) anyBlocked = anyBlocked || sigismember(&blocked, s) == 1;
    out += std::string("blocked ") + (anyBlocked ? "some" : "none") + "\n";
    out += "end " + self + "\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string self = argv[0];
    if (auto slash = self.rfind('/'); slash != std::string::npos) self = self.substr(slash + 1);
    std::string text = report(self, argc, argv);
    writeAll(1, text);
    if (self == "raspivid") {
        for (;;) {
            ::usleep(100 * 1000);
            writeAll(1, "tick\n");
        }
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) return 0;
        writeAll(1, std::string(buffer, static_cast<std::size_t>(n)));
    }
}
