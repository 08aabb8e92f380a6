// The event loop and its thread, made without exceptions escaping: Asio and the
// standard library throw when they cannot get a descriptor or a thread, and start-up
// reports that as one fatal line like any other failure.
#pragma once

#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>

#include "shared/base/log.hpp"

namespace kavra {

// Creates the loop in `loop`, with the descriptors it needs.
std::optional<Error> createEventLoop(std::optional<boost::asio::io_context>& loop, int concurrencyHint);

// Starts the thread that runs `loop` until the process ends.
std::optional<Error> startLoopThread(std::thread& thread, boost::asio::io_context& loop);

}  // namespace kavra
