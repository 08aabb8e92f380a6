/*
 * Sends one byte string round and round to each client that connects. The constructor opens a
 * loopback listener and starts an accepting thread, which starts a sending thread for each
 * connection. The stop_ flag ends both kinds of loop, and the destructor joins their threads
 * before the listener closes.
 */
#include "view/http/fake_camera.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavra::view::testing {

FakeCamera::FakeCamera(std::string stream, std::size_t piece, std::chrono::microseconds pause)
    : stream_(std::move(stream)), piece_(piece), pause_(pause) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listenFd_, 64);
    // The port was left at zero, so the kernel picked a free one; getsockname tells which.
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeCamera::~FakeCamera() {
    stop_ = true;
    // Joined first, so that nothing adds to senders_ while the next line walks it.
    acceptor_.join();
    for (std::thread& sender : senders_) sender.join();
    ::close(listenFd_);
}

void FakeCamera::acceptLoop() {
    while (!stop_) {
        pollfd ready{listenFd_, POLLIN, 0};
        // The 20 ms timeout bounds the wait before stop_ is looked at again.
        if (::poll(&ready, 1, 20) <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepted_;
        ++open_;
        std::lock_guard lock(mutex_);
        senders_.emplace_back([this, fd] { send(fd); });
    }
}

void FakeCamera::send(int fd) {
    std::size_t at = 0;
    while (!stop_) {
        const std::size_t size = std::min(piece_, stream_.size() - at);
        // Blocking: a reader that does not keep up slows the camera down, as TCP would.
        if (::send(fd, stream_.data() + at, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) break;
        // Ten bytes in pieces of 4 go out as 4, 4, 2, then from the start.
        at = (at + size) % stream_.size();
        std::this_thread::sleep_for(pause_);
    }
    ::close(fd);
    --open_;
}

}  // namespace kavra::view::testing
