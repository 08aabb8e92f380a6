/*
 * Wraps one Asio operation per call as a coroutine that hands failures back as values, worded by
 * pipeError, so callers test a result instead of catching exceptions.
 */
#include "server/generators/pipe_io.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "shared/base/as_tuple.hpp"
#include "shared/base/error_text.hpp"

namespace kavra {

Error pipeError(const char* operation, const char* endName, const boost::system::error_code& ec) {
    std::string text = operation;
    text += ' ';
    text += endName;
    text += ": ";
    text += errorText(ec);
    return Error{std::move(text)};
}

boost::asio::awaitable<PipeRead> readPipe(boost::asio::posix::stream_descriptor& readingEnd,
                                   std::span<std::byte> into) {
    // The coroutine suspends here, so the memory behind `into` must stay valid until it resumes.
    auto [ec, n] = co_await readingEnd.async_read_some(boost::asio::buffer(into.data(), into.size()),
                                                       asTuple);
    // End of file is itself a set error code, so it must be tested before the general case, which
    // would report it as a failed read.
    if (ec == boost::asio::error::eof) co_return PipeRead{0, true, Error{"EOF"}};
    if (ec) co_return PipeRead{0, false, pipeError("read", "|0", ec)};
    co_return PipeRead{n, false, std::nullopt};
}

boost::asio::awaitable<std::optional<Error>> writePipe(boost::asio::posix::stream_descriptor& writingEnd,
                                                std::span<const std::byte> bytes) {
    auto [ec, n] = co_await boost::asio::async_write(writingEnd,
                                              boost::asio::buffer(bytes.data(), bytes.size()),
                                              asTuple);
    (void)n;
    // A failure may follow a partial write; the caller is not told how many bytes went out.
    if (ec) co_return pipeError("write", "|1", ec);
    co_return std::nullopt;
}

}  // namespace kavra
