// floor-server: the least work a fan-out can do, as a yardstick for the kernel's share of
// the cost. One thread, one epoll set; each chunk read from standard input (up to 16384
// bytes, as the server reads its muxer) goes to every client with one non-blocking send.
// A client whose socket cannot take the whole chunk at once is closed: no queue, no retry.
//
// With --backlog N it does instead the least that the server's own rule asks: what a socket
// does not take waits, in a ring of the last N chunks shared by all clients, until epoll
// says the socket has room; a client N chunks behind is closed. Still no timer and no log.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using std::size_t;

constexpr std::size_t chunkBytes = 16384;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "floor-server: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

int openListener(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die("bind");
    if (::listen(fd, SOMAXCONN) < 0) die("listen");
    return fd;
}

// A client of the --backlog mode: the sequence number of the next chunk it is owed and how
// much of that chunk it already has. Nothing owed when next == the newest chunk's number + 1.
struct Queued {
    int fd;
    unsigned long long next = 0;
    size_t offset = 0;
    bool waitingForRoom = false;
};

struct Fanout {
    int ep = -1;
    size_t backlog = 0;                          // 0: close at the first short send
    std::vector<int> clients;                    // without --backlog
    std::vector<Queued> queued;                  // with --backlog
    std::vector<long> slotOf;                    // fd -> index in queued, or -1
    std::vector<std::vector<char>> ring;         // the last `backlog` chunks
    std::vector<size_t> ringSize;
    unsigned long long published = 0;            // chunks so far; the newest is published - 1
};

void watchRoom(Fanout& f, Queued& c, bool on) {
    if (c.waitingForRoom == on) return;
    epoll_event ev{};
    ev.events = on ? static_cast<std::uint32_t>(EPOLLOUT) : 0u;
    ev.data.fd = c.fd;
    ::epoll_ctl(f.ep, EPOLL_CTL_MOD, c.fd, &ev);
    c.waitingForRoom = on;
}

void dropQueued(Fanout& f, size_t i) {
    Queued& c = f.queued[i];
    ::close(c.fd);  // also leaves the epoll set
    f.slotOf[static_cast<size_t>(c.fd)] = -1;
    if (i + 1 != f.queued.size()) {
        c = f.queued.back();
        f.slotOf[static_cast<size_t>(c.fd)] = static_cast<long>(i);
    }
    f.queued.pop_back();
}

// Sends what the client is owed until it has all or its socket is full; false on an error.
bool drain(Fanout& f, Queued& c) {
    while (c.next < f.published) {
        const size_t slot = static_cast<size_t>(c.next % f.backlog);
        const size_t left = f.ringSize[slot] - c.offset;
        ssize_t n = ::send(c.fd, f.ring[slot].data() + c.offset, left, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN) break;
            return false;
        }
        if (static_cast<size_t>(n) < left) {
            c.offset += static_cast<size_t>(n);
            break;
        }
        c.offset = 0;
        ++c.next;
    }
    watchRoom(f, c, c.next < f.published);
    return true;
}

void acceptAll(int listener, Fanout& f) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // EAGAIN, or out of descriptors: try again on the next wake-up
        }
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (f.backlog == 0) {
            f.clients.push_back(fd);
            continue;
        }
        epoll_event ev{};
        ev.data.fd = fd;
        ::epoll_ctl(f.ep, EPOLL_CTL_ADD, fd, &ev);
        if (f.slotOf.size() <= static_cast<size_t>(fd)) f.slotOf.resize(static_cast<size_t>(fd) + 1, -1);
        f.slotOf[static_cast<size_t>(fd)] = static_cast<long>(f.queued.size());
        f.queued.push_back(Queued{fd, f.published});
    }
}

void fanOut(const char* data, size_t size, Fanout& f) {
    if (f.backlog == 0) {
        auto& clients = f.clients;
        for (size_t i = 0; i < clients.size();) {
            ssize_t n = ::send(clients[i], data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n == static_cast<ssize_t>(size)) {
                ++i;
                continue;
            }
            ::close(clients[i]);
            clients[i] = clients.back();
            clients.pop_back();
        }
        return;
    }
    const size_t slot = static_cast<size_t>(f.published % f.backlog);
    std::memcpy(f.ring[slot].data(), data, size);
    f.ringSize[slot] = size;
    ++f.published;
    for (size_t i = 0; i < f.queued.size();) {
        Queued& c = f.queued[i];
        const bool upToDate = c.next + 1 == f.published;
        // The usual case: nothing owed before this chunk, so it goes out at once.
        if (upToDate ? !drain(f, c) : f.published - c.next >= f.backlog) {
            dropQueued(f, i);
            continue;
        }
        ++i;
    }
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    Fanout f;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (arg == "--backlog" && i + 1 < argc) {
            f.backlog = static_cast<size_t>(std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: floor-server --port PORT [--backlog CHUNKS] < stream\n");
            return 2;
        }
    }
    f.ring.assign(f.backlog, std::vector<char>(chunkBytes));
    f.ringSize.assign(f.backlog, 0);
    int listener = openListener(port);
    f.ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (f.ep < 0) die("epoll_create1");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    if (::epoll_ctl(f.ep, EPOLL_CTL_ADD, listener, &ev) < 0) die("epoll_ctl listener");
    ev.data.fd = STDIN_FILENO;
    if (::epoll_ctl(f.ep, EPOLL_CTL_ADD, STDIN_FILENO, &ev) < 0) die("epoll_ctl stdin");

    std::vector<char> chunk(chunkBytes);
    epoll_event events[64];
    for (;;) {
        int n = ::epoll_wait(f.ep, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            die("epoll_wait");
        }
        for (int k = 0; k < n; ++k) {
            const int fd = events[k].data.fd;
            if (fd == listener) {
                acceptAll(listener, f);
                continue;
            }
            if (fd != STDIN_FILENO) {
                // Room in a client's socket, or its end.
                const long i = static_cast<size_t>(fd) < f.slotOf.size() ? f.slotOf[static_cast<size_t>(fd)] : -1;
                if (i < 0) continue;
                const auto at = static_cast<size_t>(i);
                if ((events[k].events & (EPOLLERR | EPOLLHUP)) != 0 || !drain(f, f.queued[at])) dropQueued(f, at);
                continue;
            }
            ssize_t got = ::read(STDIN_FILENO, chunk.data(), chunk.size());
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                die("read");
            }
            if (got == 0) return 0;
            fanOut(chunk.data(), static_cast<size_t>(got), f);
        }
    }
}
