// floor-server: the least work a fan-out can do, as a yardstick for the kernel's share of
// the cost. One thread, one epoll set; each chunk read from standard input (up to 16384
// bytes, as the server reads its muxer) goes to every client with one non-blocking send.
// A client whose socket cannot take the whole chunk at once is closed: no queue, no retry.
#include <arpa/inet.h>
#include <cerrno>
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

void acceptAll(int listener, std::vector<int>& clients) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // EAGAIN, or out of descriptors: try again on the next wake-up
        }
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        clients.push_back(fd);
    }
}

void fanOut(const char* data, std::size_t size, std::vector<int>& clients) {
    for (std::size_t i = 0; i < clients.size();) {
        ssize_t n = ::send(clients[i], data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(size)) {
            ++i;
            continue;
        }
        ::close(clients[i]);
        clients[i] = clients.back();
        clients.pop_back();
    }
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: floor-server --port PORT < stream\n");
            return 2;
        }
    }
    int listener = openListener(port);
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) die("epoll_create1");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev) < 0) die("epoll_ctl listener");
    ev.data.fd = STDIN_FILENO;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, STDIN_FILENO, &ev) < 0) die("epoll_ctl stdin");

    std::vector<int> clients;
    std::vector<char> chunk(chunkBytes);
    epoll_event events[2];
    for (;;) {
        int n = ::epoll_wait(ep, events, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            die("epoll_wait");
        }
        for (int k = 0; k < n; ++k) {
            if (events[k].data.fd == listener) {
                acceptAll(listener, clients);
                continue;
            }
            ssize_t got = ::read(STDIN_FILENO, chunk.data(), chunk.size());
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                die("read");
            }
            if (got == 0) return 0;
            fanOut(chunk.data(), static_cast<std::size_t>(got), clients);
        }
    }
}
