// Reads and writes on the server's pipe ends, run on the event loop so that they never
// block it, while keeping the meaning of blocking pipe I/O: a read waits for at least one
// byte (or end of file) and returns what is there; a write returns once every byte is
// written, or fails.
//
// Error texts name the operation and the pipe end: "read |0: ..." for a reading end,
// "write |1: broken pipe" for a writing end whose reader has gone; end of file is "EOF".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <optional>
#include <span>
#include <system_error>

#include "shared/base/log.hpp"

namespace kavra {

struct PipeRead {
    std::size_t bytes = 0;
    bool endOfFile = false;
    std::optional<Error> error;  // also set, to "EOF", at end of file
};

boost::asio::awaitable<PipeRead> readPipe(boost::asio::posix::stream_descriptor& readingEnd,
                                   std::span<std::byte> into);

boost::asio::awaitable<std::optional<Error>> writePipe(boost::asio::posix::stream_descriptor& writingEnd,
                                                std::span<const std::byte> bytes);

// "read |0: <description>" and the like.
Error pipeError(const char* operation, const char* endName, const boost::system::error_code& ec);

}  // namespace kavra
