// A camera stand-in for the web side's tests: a plain TCP server on 127.0.0.1 that sends
// each connection the same transport stream, over and over, in pieces at a steady pace,
// on threads of its own, and counts the connections it took.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavra::view::testing {

class FakeCamera {
public:
    FakeCamera(std::string stream, std::size_t piece, std::chrono::microseconds pause);
    ~FakeCamera();
    FakeCamera(const FakeCamera&) = delete;
    FakeCamera& operator=(const FakeCamera&) = delete;

    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }
    // Connections still being sent to.
    int open() const { return open_; }

private:
    void acceptLoop();
    void send(int fd);

    const std::string stream_;
    const std::size_t piece_;
    const std::chrono::microseconds pause_;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> open_{0};
    std::mutex mutex_;
    std::vector<std::thread> senders_;
    std::thread acceptor_;
};

}  // namespace kavra::view::testing
