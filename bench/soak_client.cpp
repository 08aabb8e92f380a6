// soak-client: the load side of `bench/soak`. Steady readers stay connected for the whole
// run and check every byte of the numbered stream (soak_pattern.hpp); beside them a churn
// of short connections comes and goes at a fixed rate, in four manners in turn: an
// orderly close, a reset, a half-close (the client's side shut, still reading), and one
// that never reads. Every --sample seconds it prints a row of what it and the server
// (read from /proc) look like; at the end, a verdict:
//   no gap in any steady reader's bytes, and none of them lost;
//   the server's descriptors back to their count before the churn;
//   the server's memory flat after the warm-up (the last row during the churn at most
//   max(2 MiB, 10%) above the first row after the warm-up).
// Exit status 0 when the verdict holds, 1 when not, 2 for a usage error.
#include "process_stats.hpp"
#include "soak_pattern.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <queue>
#include <random>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum class Manner { orderly, reset, halfClose, neverReads };
const char* const mannerNames[] = {"orderly", "reset", "half-close", "never-reads"};

struct Connection {
    int fd = -1;
    bool steady = false;
    Manner manner = Manner::orderly;
    bool connected = false;
    soak::PatternCheck check;
    std::uint64_t bytes = 0;
};

struct Event {
    Clock::time_point at;
    int fd;
    int step;  // 0: half-close now (half-close manner only), 1: close now
    bool operator>(const Event& other) const { return at > other.at; }
};

struct Options {
    int port = 0;
    int readers = 20;
    double churnPerSecond = 75;
    int seconds = 600;
    int serverPid = 0;
    int sampleSeconds = 10;
    int warmupSeconds = 60;
};

int countDescriptors(int pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    int n = 0;
    while (dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
    ::closedir(dir);
    return n;
}

class Soak {
public:
    explicit Soak(Options options) : o_(options), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

    int run() {
        const auto begin = Clock::now();
        for (int i = 0; i < o_.readers; ++i) open(true, Manner::orderly, begin);
        // Every steady reader has data before the churn starts.
        const auto readyBy = Clock::now() + 15s;
        while (Clock::now() < readyBy && steadyWithData() < o_.readers) poll(Clock::now() + 100ms);
        if (steadyWithData() < o_.readers) {
            std::printf("only %d of %d steady readers got data; is the server streaming?\n", steadyWithData(),
                        o_.readers);
            return 1;
        }
        startFds_ = countDescriptors(o_.serverPid);
        lastSample_ = bench::sampleProcess(o_.serverPid);
        lastSampleAt_ = churnStart_ = Clock::now();
        std::printf("server descriptors before the churn: %d (with %d steady readers)\n\n", startFds_, o_.readers);
        std::printf("%6s %9s %7s %7s %11s %5s %6s %6s %8s %6s\n", "time_s", "churned", "open", "refused",
                    "checked_MB", "gaps", "steady", "fds", "rss_MiB", "cpu_%");

        const auto churnEnd = churnStart_ + std::chrono::seconds(o_.seconds);
        const auto interval = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / o_.churnPerSecond));
        auto nextOpen = churnStart_;
        auto nextSample = churnStart_ + std::chrono::seconds(o_.sampleSeconds);
        while (Clock::now() < churnEnd) {
            const auto now = Clock::now();
            while (nextOpen <= now && nextOpen < churnEnd) {
                open(false, static_cast<Manner>(opened_ % 4), now);
                nextOpen += interval;
            }
            if (now >= nextSample) {
                sample(false);
                nextSample += std::chrono::seconds(o_.sampleSeconds);
            }
            poll(std::min({nextOpen, nextSample, churnEnd}));
        }
        // The churn's last connections end by their own schedule; then the server has
        // a while to let its side go.
        while (!events_.empty()) poll(events_.top().at);
        const auto settleBy = Clock::now() + 30s;
        int fds = countDescriptors(o_.serverPid);
        while (fds != startFds_ && Clock::now() < settleBy) {
            poll(Clock::now() + 500ms);
            fds = countDescriptors(o_.serverPid);
        }
        sample(true);
        return verdict(fds);
    }

private:
    int steadyWithData() const {
        int n = 0;
        for (const auto& [fd, c] : connections_) n += c.steady && c.bytes > 0;
        return n;
    }

    void open(bool steady, Manner manner, Clock::time_point now) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            ++refused_;
            return;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(o_.port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
            ::close(fd);
            ++refused_;
            return;
        }
        Connection& c = connections_[fd];
        c = Connection{};
        c.fd = fd;
        c.steady = steady;
        c.manner = manner;
        epoll_event event{};
        // One that never reads is watched only for the server's end of it.
        event.events = manner == Manner::neverReads && !steady ? EPOLLRDHUP : EPOLLIN | EPOLLRDHUP;
        event.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
        if (steady) return;
        ++opened_;
        ++openedBy_[static_cast<int>(manner)];
        // Short lives, except the one that never reads: long enough for the server's
        // queue to it to fill and the server to drop it now and then.
        std::uniform_int_distribution<int> lifeMs(200, 3000);
        std::uniform_int_distribution<int> stallMs(2000, 12000);
        const auto life = std::chrono::milliseconds(manner == Manner::neverReads ? stallMs(random_) : lifeMs(random_));
        if (manner == Manner::halfClose) events_.push({now + life / 3, fd, 0});
        events_.push({now + life, fd, 1});
    }

    void end(int fd, bool reset) {
        auto found = connections_.find(fd);
        if (found == connections_.end()) return;
        if (reset) {
            linger abortive{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        }
        if (found->second.steady) {
            ++steadyLost_;
            gaps_ += found->second.check.gaps();
            checked_ += found->second.check.checkedBytes();
        }
        ::close(fd);
        connections_.erase(found);
    }

    void poll(Clock::time_point until) {
        const auto now = Clock::now();
        while (!events_.empty() && events_.top().at <= now) {
            const Event e = events_.top();
            events_.pop();
            auto found = connections_.find(e.fd);
            if (found == connections_.end()) continue;
            if (e.step == 0) {
                ::shutdown(e.fd, SHUT_WR);
            } else {
                end(e.fd, found->second.manner == Manner::reset);
            }
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (!events_.empty()) {
            wait = std::min<long>(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            events_.top().at - Clock::now()).count());
        }
        epoll_event ready[256];
        const int n = ::epoll_wait(epoll_, ready, 256, static_cast<int>(std::max<long>(0, std::min<long>(wait, 1000))));
        static std::uint8_t buffer[65536];
        for (int i = 0; i < n; ++i) {
            const int fd = ready[i].data.fd;
            auto found = connections_.find(fd);
            if (found == connections_.end()) continue;
            Connection& c = found->second;
            if (c.manner == Manner::neverReads && !c.steady) {
                // The server dropped it, or ended it some other way.
                end(fd, false);
                continue;
            }
            for (;;) {
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got > 0) {
                    c.bytes += static_cast<std::uint64_t>(got);
                    if (c.steady) c.check.feed(buffer, static_cast<std::size_t>(got));
                    continue;
                }
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                if (got < 0 && errno == EINTR) continue;
                end(fd, false);  // the server's end, or an error
                break;
            }
        }
    }

    void sample(bool last) {
        const auto now = Clock::now();
        const bench::ProcessSample s = bench::sampleProcess(o_.serverPid);
        const double wall = std::chrono::duration<double>(now - lastSampleAt_).count();
        const double cpu = wall > 0 ? 100.0 * (s.cpuSeconds - lastSample_.cpuSeconds) / wall : 0;
        std::uint64_t gaps = gaps_, checked = checked_;
        int steady = 0, churnOpen = 0;
        for (const auto& [fd, c] : connections_) {
            if (c.steady) {
                ++steady;
                gaps += c.check.gaps();
                checked += c.check.checkedBytes();
            } else {
                ++churnOpen;
            }
        }
        const double t = std::chrono::duration<double>(now - churnStart_).count();
        std::printf("%6.0f %9llu %7d %7llu %11.1f %5llu %6d %6d %8.1f %6.1f%s\n", t,
                    static_cast<unsigned long long>(opened_), churnOpen, static_cast<unsigned long long>(refused_),
                    static_cast<double>(checked) / 1e6, static_cast<unsigned long long>(gaps), steady,
                    countDescriptors(o_.serverPid), static_cast<double>(s.rssKb) / 1024, cpu,
                    last ? "  (after the churn)" : "");
        std::fflush(stdout);
        lastSample_ = s;
        lastSampleAt_ = now;
        totalGaps_ = gaps;
        if (!last) {
            if (t >= o_.warmupSeconds && warmRssKb_ < 0) warmRssKb_ = s.rssKb;
            lastChurnRssKb_ = s.rssKb;
        }
    }

    int verdict(int endFds) {
        std::printf("\nchurn connections by manner:");
        for (int m = 0; m < 4; ++m) std::printf(" %s %llu", mannerNames[m], static_cast<unsigned long long>(openedBy_[m]));
        std::printf("\n");
        bool pass = true;
        auto check = [&pass](bool ok, const std::string& text) {
            std::printf("%s %s\n", ok ? "ok  " : "FAIL", text.c_str());
            pass = pass && ok;
        };
        check(totalGaps_ == 0, "gaps in the steady readers' bytes: " + std::to_string(totalGaps_));
        check(steadyLost_ == 0, "steady readers lost: " + std::to_string(steadyLost_));
        check(endFds == startFds_,
              "server descriptors: " + std::to_string(startFds_) + " before, " + std::to_string(endFds) + " after");
        if (warmRssKb_ < 0) {
            std::printf("n/a  memory after the warm-up: the churn was shorter than the %d s warm-up\n", o_.warmupSeconds);
        } else {
            const long long growth = lastChurnRssKb_ - warmRssKb_;
            const long long allowed = std::max<long long>(2048, warmRssKb_ / 10);
            check(growth <= allowed, "server memory after the warm-up: " + std::to_string(warmRssKb_) + " KiB, at the end of the churn " +
                                         std::to_string(lastChurnRssKb_) + " KiB (allowed growth " + std::to_string(allowed) + " KiB)");
        }
        std::printf("verdict: %s\n", pass ? "PASS" : "FAIL");
        return pass ? 0 : 1;
    }

    Options o_;
    int epoll_;
    std::map<int, Connection> connections_;
    std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
    std::mt19937 random_{2026};
    std::uint64_t opened_ = 0, refused_ = 0, steadyLost_ = 0, gaps_ = 0, checked_ = 0, totalGaps_ = 0;
    std::uint64_t openedBy_[4] = {};
    int startFds_ = -1;
    long long warmRssKb_ = -1, lastChurnRssKb_ = 0;
    Clock::time_point churnStart_, lastSampleAt_;
    bench::ProcessSample lastSample_;
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--port") o.port = std::atoi(value);
        else if (name == "--readers") o.readers = std::atoi(value);
        else if (name == "--churn") o.churnPerSecond = std::strtod(value, nullptr);
        else if (name == "--seconds") o.seconds = std::atoi(value);
        else if (name == "--server-pid") o.serverPid = std::atoi(value);
        else if (name == "--sample") o.sampleSeconds = std::atoi(value);
        else if (name == "--warmup") o.warmupSeconds = std::atoi(value);
        else o.port = 0;
    }
    if (argc % 2 == 0 || o.port <= 0 || o.serverPid <= 0 || o.readers <= 0 || o.churnPerSecond <= 0 ||
        o.churnPerSecond > 1000 || o.seconds <= 0 || o.seconds > 3600) {
        std::fprintf(stderr,
                     "usage: soak-client --port P --server-pid PID [--readers 20] [--churn PER_SECOND]"
                     " [--seconds S (at most 3600)] [--sample 10] [--warmup 60]\n");
        return 2;
    }
    return Soak(o).run();
}
