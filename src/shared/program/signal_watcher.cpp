#include "shared/program/signal_watcher.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <unistd.h>

#include "shared/base/error_text.hpp"

namespace kavra {
namespace {

// The pipe's end that the handlers write the signal's number to; nothing else is safe
// inside a handler. A full pipe drops the byte: one of each signal is all the watcher
// needs, and a handler must never block.
std::atomic<int> handlerPipe{-1};

// Written by the owner alone: no signal has the number 0.
constexpr unsigned char stopWatching = 0;

extern "C" void onSignal(int signal) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t ignored = ::write(handlerPipe.load(), &byte, 1);
    errno = saved;
}

void setAction(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

[[noreturn]] void endAsTheSignalWould(int signal) {
    setAction(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    // Not reached: the default action of both signals ends the process.
    ::_exit(128 + signal);
}

}  // namespace

SignalWatcher::SignalWatcher(Routes routes) : routes_(std::move(routes)) {}

SignalWatcher::~SignalWatcher() {
    if (!thread_.joinable()) return;
    setAction(SIGTERM, SIG_DFL);
    setAction(SIGINT, SIG_DFL);
    handlerPipe.store(-1);
    [[maybe_unused]] ssize_t ignored = ::write(pipeInput_.get(), &stopWatching, 1);
    thread_.join();
}

std::optional<Error> SignalWatcher::start() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    pipeOutput_.reset(ends[0]);
    pipeInput_.reset(ends[1]);
    try {
        thread_ = std::thread([this] { watch(); });
    } catch (const std::system_error& failure) {
        return Error{errorText(failure.code())};
    }
    handlerPipe.store(pipeInput_.get());
    take(SIGTERM);
    if (!routes_.dump) take(SIGINT);
    return std::nullopt;
}

void SignalWatcher::takeInterrupt() { take(SIGINT); }

void SignalWatcher::take(int signal) {
    if (thread_.joinable()) setAction(signal, onSignal);
}

void SignalWatcher::watch() {
    for (;;) {
        // Waits in poll rather than in the read: ThreadSanitizer runs a handler only when
        // its thread is in a call it knows to block, which poll is and a pipe's read is not.
        pollfd ready{pipeOutput_.get(), POLLIN, 0};
        if (::poll(&ready, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        unsigned char byte = 0;
        if (::read(pipeOutput_.get(), &byte, 1) != 1) continue;
        if (byte == stopWatching) return;
        route(byte);
    }
}

void SignalWatcher::route(int signal) {
    if (signal == SIGINT && routes_.dump) routes_.dump();
    else routes_.goodbye();
    endAsTheSignalWould(signal);
}

}  // namespace kavra
