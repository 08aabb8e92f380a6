// The signals the server handles, on one thread with one self-pipe: a handler can do no
// more than hand the signal's number on, and the watcher's thread decides what it means.
// SIGTERM (a service manager stopping the server), and SIGINT outside debug mode, first
// let the announcement say goodbye and then end the process by the signal's default
// action, so that the exit status is the one the signal always gave; in debug mode SIGINT
// dumps the tasks instead. A thread of its own because the goodbye must be bounded even
// when the event loop is stuck.
#pragma once

#include <functional>
#include <optional>
#include <thread>

#include "shared/base/log.hpp"
#include "shared/base/unique_fd.hpp"

namespace kavra {

class SignalWatcher {
public:
    struct Routes {
        // Runs before SIGTERM, or SIGINT when there is no dump, ends the process; bounded.
        std::function<void()> goodbye;
        // Debug mode's: SIGINT's route in place of the goodbye; ends the process itself.
        std::function<void()> dump;
    };

    // One per process: the handlers write to the pipe of the last one started.
    explicit SignalWatcher(Routes routes);
    // Gives the signals back their default actions and stops the thread.
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // Opens the self-pipe, starts the watcher's thread and takes over SIGTERM, and SIGINT
    // too when there is no dump route. Without descriptors for the pipe the signals keep
    // their default actions: the server still stops, only without a goodbye. Fails only
    // when the thread cannot be had.
    std::optional<Error> start();

    // Debug mode, once start-up is done: from now on SIGINT leads to the dump. Until then
    // an interrupt ends the process by its default action.
    void takeInterrupt();

private:
    void take(int signal);
    void watch();
    [[noreturn]] void route(int signal);

    Routes routes_;
    UniqueFd pipeOutput_;
    UniqueFd pipeInput_;
    std::thread thread_;
};

}  // namespace kavra
