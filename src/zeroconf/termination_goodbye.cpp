#include "zeroconf/termination_goodbye.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace kavra {

namespace {

// The handler hands the signal's number to the goodbye thread through this pipe: nothing
// else is safe inside a handler.
int signalPipe[2] = {-1, -1};

extern "C" void onTermination(int signal) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

[[noreturn]] void endAsTheSignalWould(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    // Not reached: the default action of both signals ends the process.
    ::_exit(128 + signal);
}

void goodbyeThread(std::shared_ptr<Announcement> announcement) {
    unsigned char byte = 0;
    while (::read(signalPipe[0], &byte, 1) != 1) {
        if (errno != EINTR) return;
    }
    sayGoodbye(*announcement, goodbyeBound);
    endAsTheSignalWould(byte);
}

}  // namespace

void sayGoodbyeOnTermination(std::shared_ptr<Announcement> announcement, bool interruptToo) {
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
    // A second signal while the first is being handled must not block its handler.
    ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    std::thread(goodbyeThread, std::move(announcement)).detach();
    struct sigaction action {};
    action.sa_handler = onTermination;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    if (interruptToo) ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace kavra
