// Viewers and chunks for tests of the fan-out: connecting, reading what arrives, and
// chunks whose bytes tell which chunk they came from.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "shared/base/chunk.hpp"

namespace kavra::testing {

// A blocking TCP connection to host ("127.0.0.1", "::1") and port, or -1. A receive buffer
// size, when given, is set before connecting, so that the window stays small.
int connectTo(const std::string& host, std::uint16_t port, int receiveBuffer = 0);

// A chunk of `size` bytes, each derived from `number` and its offset.
Chunk chunkOf(std::size_t size, std::uint32_t number = 0);

std::string bytesOf(const Chunk& chunk);

// Whatever is readable now, without waiting; `closed` tells whether the peer has closed
// (or reset) the connection.
struct Received {
    std::string bytes;
    bool closed = false;
    bool reset = false;  // closed by a reset rather than in order
};
Received readNow(int fd);

// Reads until the peer closes or `timeout` passes.
Received readFor(int fd, std::chrono::milliseconds timeout);

}  // namespace kavra::testing
