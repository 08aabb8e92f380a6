// load-client: opens N viewer connections (and optionally M slow ones) to 127.0.0.1:PORT in
// one burst, waits until every fast viewer has received data, then measures a window of W
// seconds: bytes, sequence gaps, latency from the packets' send stamps, connections the
// server closed, and the server's CPU time and peak RSS from /proc. One thread, one epoll
// set, so the client costs little beside the server it measures. With --http-path, each
// viewer asks an HTTP server for that stream (kavra-view's live.ts).
//
// Prints key=value lines on standard output for bench/run; progress goes to standard error.
#include "latency_histogram.hpp"
#include "packet_format.hpp"
#include "process_stats.hpp"
#include "socket_diag.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Options {
    int port = 0;
    int clients = 0;
    int slow = 0;
    double rate = 0;            // bits per second of the stream
    double windowSeconds = 10;  // measurement window
    double readyTimeout = 10;   // how long to wait for every fast client's first byte
    double rampTimeout = 60;    // then how long to bring the rest in gently
    int serverPid = 0;
    bool idleRss = false;       // measure memory per connected client instead of a window
    double settleSeconds = 2;   // idle mode: wait this long after all have data
    double leadSeconds = 0;     // the window starts no earlier than this long after the burst
    std::string windowProbe;    // a shell command run for the window, ended by SIGINT
    std::string httpPath;       // GET this path first (an HTTP server's stream); its header is skipped
};

struct Connection {
    int fd = -1;
    bool slow = false;
    bool open = true;
    bool connectFailed = false;
    std::uint16_t localPort = 0;
    std::int64_t openedNs = 0;
    std::int64_t firstDataNs = 0;
    std::uint64_t bytesWindow = 0;
    bool haveSequence = false;
    std::uint64_t lastSequence = 0;
    std::uint64_t gaps = 0;
    std::uint64_t missingPackets = 0;
    std::uint64_t resyncs = 0;
    bool synced = false;
    std::size_t carryLen = 0;
    std::uint8_t carry[bench::packetBytes];
    double tokens = 0;  // slow readers: bytes they may read now
};

struct Run {
    Options opt;
    std::vector<Connection> conns;
    bench::LatencyHistogram latency;
    bool measuring = false;
    int fastWithData = 0;
    int fastCount = 0;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: load-client --port P --clients N --rate BITS [--slow M] [--window S]\n"
                 "                   [--ready-timeout S] [--ramp-timeout S] [--lead S] --server-pid PID\n"
                 "                   [--window-probe SHELL-COMMAND] [--idle-rss [--settle S]]\n"
                 "                   [--http-path PATH]\n");
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--port") o.port = std::atoi(value());
        else if (a == "--clients") o.clients = std::atoi(value());
        else if (a == "--slow") o.slow = std::atoi(value());
        else if (a == "--rate") o.rate = std::strtod(value(), nullptr);
        else if (a == "--window") o.windowSeconds = std::strtod(value(), nullptr);
        else if (a == "--ready-timeout") o.readyTimeout = std::strtod(value(), nullptr);
        else if (a == "--ramp-timeout") o.rampTimeout = std::strtod(value(), nullptr);
        else if (a == "--server-pid") o.serverPid = std::atoi(value());
        else if (a == "--idle-rss") o.idleRss = true;
        else if (a == "--settle") o.settleSeconds = std::strtod(value(), nullptr);
        else if (a == "--lead") o.leadSeconds = std::strtod(value(), nullptr);
        else if (a == "--window-probe") o.windowProbe = value();
        else if (a == "--http-path") o.httpPath = value();
        else usage();
    }
    if (o.port <= 0 || o.clients <= 0 || o.rate <= 0 || o.serverPid <= 0) usage();
    return o;
}

void onPacket(Run& run, Connection& c, const std::uint8_t* p, std::int64_t now) {
    if (!bench::looksLikePacketStart(p)) {
        c.synced = false;
        ++c.resyncs;
        return;
    }
    const std::uint64_t seq = bench::packetSequence(p);
    if (c.haveSequence && seq != c.lastSequence + 1) {
        ++c.gaps;
        if (seq > c.lastSequence) c.missingPackets += seq - c.lastSequence - 1;
    }
    c.haveSequence = true;
    c.lastSequence = seq;
    if (run.measuring && !c.slow) run.latency.add(now - bench::packetTimestamp(p));
}

// Splits what one read returned into packets, carrying a partial packet over to the next
// read. A viewer that joins mid-packet (a server may cut its stream anywhere) skips to the
// first packet start it can recognise.
void consume(Run& run, Connection& c, const std::uint8_t* d, std::size_t n, std::int64_t now) {
    if (c.carryLen > 0) {
        const std::size_t take = std::min(bench::packetBytes - c.carryLen, n);
        std::memcpy(c.carry + c.carryLen, d, take);
        c.carryLen += take;
        d += take;
        n -= take;
        if (c.carryLen < bench::packetBytes) return;
        c.carryLen = 0;
        onPacket(run, c, c.carry, now);
    }
    while (n > 0) {
        if (!c.synced) {
            std::size_t i = 0;
            while (i + bench::headerBytesNeeded <= n && !bench::looksLikePacketStart(d + i)) ++i;
            if (i + bench::headerBytesNeeded > n) return;
            d += i;
            n -= i;
            c.synced = true;
        }
        if (n < bench::packetBytes) {
            std::memcpy(c.carry, d, n);
            c.carryLen = n;
            return;
        }
        onPacket(run, c, d, now);
        d += bench::packetBytes;
        n -= bench::packetBytes;
    }
}

void closeConnection(Run& run, int ep, Connection& c) {
    if (!c.open) return;
    ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.open = false;
    if (c.firstDataNs == 0) c.connectFailed = true;
    (void)run;
}

// Reads at most `limit` bytes once; returns false when the connection has ended.
bool readOnce(Run& run, int ep, Connection& c, std::size_t limit) {
    static std::uint8_t buffer[65536];
    const std::size_t want = std::min(limit, sizeof buffer);
    if (want == 0) return true;
    ssize_t n = ::recv(c.fd, buffer, want, 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return true;
        closeConnection(run, ep, c);
        return false;
    }
    if (n == 0) {
        closeConnection(run, ep, c);
        return false;
    }
    const std::int64_t now = bench::monotonicNs();
    if (c.firstDataNs == 0) {
        c.firstDataNs = now;
        if (!c.slow) ++run.fastWithData;
    }
    if (run.measuring) c.bytesWindow += static_cast<std::uint64_t>(n);
    if (c.slow) c.tokens -= static_cast<double>(n);
    consume(run, c, buffer, static_cast<std::size_t>(n), now);
    return true;
}

void openOne(Run& run, int ep, std::size_t i) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(run.opt.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Connection& c = run.conns[i];
    // An HTTP viewer connects and sends its request before it joins the others, so that
    // the request is whole when the server reads it; the response's header is then skipped
    // like any bytes before the first packet.
    const bool http = !run.opt.httpPath.empty();
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (http ? 0 : SOCK_NONBLOCK), 0);
    if (c.fd < 0) {
        std::fprintf(stderr, "load-client: socket: %s\n", std::strerror(errno));
        std::exit(1);
    }
    c.open = true;
    c.connectFailed = false;
    c.openedNs = bench::monotonicNs();
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 && errno != EINPROGRESS) {
        ::close(c.fd);
        c.open = false;
        c.connectFailed = true;
        return;
    }
    if (http) {
        const std::string request = "GET " + run.opt.httpPath + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            ::close(c.fd);
            c.open = false;
            c.connectFailed = true;
            return;
        }
        ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    }
    sockaddr_in local{};
    socklen_t localLen = sizeof local;
    if (::getsockname(c.fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0) c.localPort = ntohs(local.sin_port);
    epoll_event ev{};
    // Slow readers are read on a timer; epoll only tells when the server has closed them.
    ev.events = c.slow ? EPOLLRDHUP : EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
}



// Runs the event loop until `untilNs`, or, when stopWhenReady is set, until every fast
// connection has had data.
void pump(Run& run, int ep, std::int64_t untilNs, bool stopWhenReady) {
    constexpr std::int64_t tickNs = 100'000'000;
    const double slowBytesPerSecond = run.opt.rate / 8 / 10;
    static epoll_event events[1024];
    std::int64_t lastTick = bench::monotonicNs();
    for (;;) {
        std::int64_t now = bench::monotonicNs();
        if (now >= untilNs) return;
        if (stopWhenReady && run.fastWithData >= run.fastCount) return;
        if (now - lastTick >= tickNs) {
            const double add = slowBytesPerSecond * static_cast<double>(now - lastTick) / 1e9;
            lastTick = now;
            for (Connection& c : run.conns) {
                if (!c.slow || !c.open) continue;
                // At most a fifth of a second of credit, so an idle stretch is no licence to burst.
                c.tokens = std::min(c.tokens + add, slowBytesPerSecond / 5);
                if (c.tokens >= 1) readOnce(run, ep, c, static_cast<std::size_t>(c.tokens));
            }
        }
        const std::int64_t wake = std::min(untilNs, lastTick + tickNs);
        const int timeoutMs = static_cast<int>(std::max<std::int64_t>(0, (wake - now + 999'999) / 1'000'000));
        int n = ::epoll_wait(ep, events, 1024, timeoutMs);
        if (n < 0 && errno != EINTR) {
            std::perror("load-client: epoll_wait");
            std::exit(1);
        }
        for (int k = 0; k < n; ++k) {
            Connection& c = run.conns[events[k].data.u64];
            if (!c.open) continue;
            if (c.slow) {
                closeConnection(run, ep, c);  // only RDHUP, HUP or ERR are asked for
                continue;
            }
            readOnce(run, ep, c, 65536);
        }
    }
}

// A server with a short accept queue loses most of a burst of connects: the kernel answers
// the overflow with SYN cookies and then drops the handshake's last ACK, so the client
// believes it is connected while the server has never heard of it. The burst figure has
// been taken by then; to still measure that server with all its clients, every client left
// without data is connected again, one at a time while the server's accept queue has room,
// and again if it still gets nothing within two seconds.
void rampUpRest(Run& run, int ep, std::int64_t untilNs) {
    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < run.conns.size(); ++i) {
        Connection& c = run.conns[i];
        if (c.slow || c.firstDataNs != 0) continue;
        closeConnection(run, ep, c);
        waiting.push_back(i);
    }
    std::fprintf(stderr, "load-client: connecting %zu clients again, a few at a time\n", waiting.size());
    constexpr int queueRoom = 3;
    constexpr std::int64_t giveUpNs = 2'000'000'000;
    while (bench::monotonicNs() < untilNs && run.fastWithData < run.fastCount) {
        const std::int64_t now = bench::monotonicNs();
        for (std::size_t i = 0; i < run.conns.size(); ++i) {
            Connection& c = run.conns[i];
            if (c.open && !c.slow && c.firstDataNs == 0 && now - c.openedNs > giveUpNs) {
                closeConnection(run, ep, c);
                waiting.push_back(i);
            }
        }
        while (!waiting.empty()) {
            const int queued = bench::acceptQueueLength(run.opt.port);
            if (queued < 0 || queued >= queueRoom) break;
            openOne(run, ep, waiting.back());
            waiting.pop_back();
        }
        pump(run, ep, std::min(untilNs, bench::monotonicNs() + 1'000'000), true);
    }
}

// Runs the probe command (for example a syscall counter attached to the server) for
// exactly the window; it is told to stop with SIGINT and waited for.
pid_t startProbe(const std::string& command) {
    if (command.empty()) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

void stopProbe(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

double ownCpuSeconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void printProcessOrDie(const char* what, const bench::ProcessSample& s, int pid) {
    if (!s.ok) {
        std::fprintf(stderr, "load-client: server process %d is gone (%s)\n", pid, what);
        std::printf("server_gone=1\n");
        std::exit(3);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Run run;
    run.opt = parseOptions(argc, argv);
    const Options& o = run.opt;
    run.conns.resize(static_cast<std::size_t>(o.clients + o.slow));
    for (int i = 0; i < o.slow; ++i) run.conns[static_cast<std::size_t>(o.clients + i)].slow = true;
    run.fastCount = o.clients;

    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        std::perror("load-client: epoll_create1");
        return 1;
    }

    const bench::ProcessSample before = bench::sampleProcess(o.serverPid);
    printProcessOrDie("before connecting", before, o.serverPid);

    const std::int64_t burstNs = bench::monotonicNs();
    for (std::size_t i = 0; i < run.conns.size(); ++i) openOne(run, ep, i);
    const std::int64_t deadline = burstNs + static_cast<std::int64_t>(o.readyTimeout * 1e9);
    pump(run, ep, deadline, true);
    std::int64_t lastFirst = 0;
    for (const Connection& c : run.conns) {
        if (!c.slow && c.firstDataNs > lastFirst) lastFirst = c.firstDataNs;
    }
    const bool allReady = run.fastWithData >= run.fastCount;
    std::printf("clients=%d\nslow=%d\nrate=%.0f\n", o.clients, o.slow, o.rate);
    std::printf("ready_count=%d\n", run.fastWithData);
    std::printf("ready_ms=%.1f\n", allReady ? static_cast<double>(lastFirst - burstNs) / 1e6 : -1.0);
    std::fprintf(stderr, "load-client: %d/%d clients have data after %.0f ms\n", run.fastWithData, run.fastCount,
                 static_cast<double>(bench::monotonicNs() - burstNs) / 1e6);
    if (!allReady) {
        const std::int64_t rampStart = bench::monotonicNs();
        rampUpRest(run, ep, rampStart + static_cast<std::int64_t>(o.rampTimeout * 1e9));
        std::fprintf(stderr, "load-client: %d/%d clients have data after ramping for %.0f ms\n", run.fastWithData,
                     run.fastCount, static_cast<double>(bench::monotonicNs() - rampStart) / 1e6);
        std::printf("ramp_ms=%.1f\n", static_cast<double>(bench::monotonicNs() - rampStart) / 1e6);
    }
    std::printf("measured_with=%d\n", run.fastWithData);

    if (o.idleRss) {
        pump(run, ep, bench::monotonicNs() + static_cast<std::int64_t>(o.settleSeconds * 1e9), false);
        const bench::ProcessSample after = bench::sampleProcess(o.serverPid);
        printProcessOrDie("after settling", after, o.serverPid);
        int open = 0;
        for (const Connection& c : run.conns) open += c.open ? 1 : 0;
        std::printf("open_clients=%d\n", open);
        std::printf("rss_before_kb=%" PRId64 "\nrss_after_kb=%" PRId64 "\n", before.rssKb, after.rssKb);
        std::printf("rss_per_client_bytes=%.0f\n",
                    static_cast<double>(after.rssKb - before.rssKb) * 1024.0 / o.clients);
        return 0;
    }

    // Slow readers take a while to fill the socket buffers between them and the server;
    // a lead lets the window cover the time when the server has to deal with them.
    pump(run, ep, burstNs + static_cast<std::int64_t>(o.leadSeconds * 1e9), false);

    bench::resetPeakRss(o.serverPid);
    const bench::ProcessSample start = bench::sampleProcess(o.serverPid);
    printProcessOrDie("at window start", start, o.serverPid);
    const double clientCpuStart = ownCpuSeconds();
    const pid_t probe = startProbe(o.windowProbe);
    run.measuring = true;
    const std::int64_t windowStart = bench::monotonicNs();
    pump(run, ep, windowStart + static_cast<std::int64_t>(o.windowSeconds * 1e9), false);
    run.measuring = false;
    stopProbe(probe);
    const double windowSeconds = static_cast<double>(bench::monotonicNs() - windowStart) / 1e9;
    const bench::ProcessSample end = bench::sampleProcess(o.serverPid);
    printProcessOrDie("at window end", end, o.serverPid);
    const double clientCpu = ownCpuSeconds() - clientCpuStart;
    std::vector<bench::ServerSocket> serverSide;
    const bool haveServerSide = bench::serverSockets(o.port, 1u << TCP_ESTABLISHED, serverSide);
    std::vector<bool> heldByServer(65536, !haveServerSide);
    for (const bench::ServerSocket& s : serverSide) heldByServer[s.peerPort] = true;
    std::printf("server_established=%d\n", haveServerSide ? static_cast<int>(serverSide.size()) : -1);

    std::uint64_t bytesFast = 0, bytesSlow = 0, gaps = 0, missing = 0, resyncs = 0;
    std::uint64_t minFast = UINT64_MAX;
    int served = 0, closedFast = 0, closedSlow = 0, failed = 0;
    for (const Connection& c : run.conns) {
        if (c.connectFailed) ++failed;
        // Ended by the server: seen closed here, or no longer open on the server's side
        // (a gracefully closed connection still delivers its queued bytes first).
        const bool ended = !c.open || !heldByServer[c.localPort];
        if (c.slow) {
            bytesSlow += c.bytesWindow;
            if (ended) ++closedSlow;
            continue;
        }
        bytesFast += c.bytesWindow;
        gaps += c.gaps;
        missing += c.missingPackets;
        resyncs += c.resyncs;
        minFast = std::min(minFast, c.bytesWindow);
        if (ended) ++closedFast;
        if (!ended && c.bytesWindow > 0 && c.gaps == 0 && c.resyncs == 0) ++served;
    }
    const double bytes = static_cast<double>(bytesFast + bytesSlow);
    const double cpu = end.cpuSeconds - start.cpuSeconds;
    std::printf("window_s=%.3f\n", windowSeconds);
    std::printf("bytes_window=%.0f\nbytes_fast=%" PRIu64 "\nbytes_slow=%" PRIu64 "\n", bytes, bytesFast, bytesSlow);
    std::printf("expected_per_client=%.0f\n", o.rate / 8 * windowSeconds);
    std::printf("min_fast_bytes=%" PRIu64 "\n", minFast == UINT64_MAX ? 0 : minFast);
    std::printf("gaps=%" PRIu64 "\nmissing_packets=%" PRIu64 "\nresyncs=%" PRIu64 "\n", gaps, missing, resyncs);
    std::printf("served_zero_gap=%d\n", served);
    std::printf("closed_fast=%d\nclosed_slow=%d\nconnect_failed=%d\n", closedFast, closedSlow, failed);
    std::printf("lat_samples=%" PRIu64 "\n", run.latency.total());
    std::printf("lat_p90_us=%.1f\nlat_p999_us=%.1f\n", run.latency.percentile(0.90) / 1e3,
                run.latency.percentile(0.999) / 1e3);
    std::printf("lat_p50_us=%.1f\nlat_p99_us=%.1f\nlat_max_us=%.1f\n", run.latency.percentile(0.50) / 1e3,
                run.latency.percentile(0.99) / 1e3, static_cast<double>(run.latency.max()) / 1e3);
    std::printf("server_cpu_s=%.3f\n", cpu);
    std::printf("server_user_s=%.3f\n", end.userSeconds - start.userSeconds);
    std::printf("cpu_s_per_gb=%.4f\n", bytes > 0 ? cpu / (bytes / 1e9) : -1.0);
    std::printf("server_hwm_kb=%" PRId64 "\nserver_rss_kb=%" PRId64 "\n", end.hwmKb, end.rssKb);
    std::printf("client_cpu_s=%.3f\n", clientCpu);
    return 0;
}
