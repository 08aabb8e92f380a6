/*
 * Reads and writes pipes in coroutines that return failures as values. Both directions word their
 * errors through pipeError, except that readPipe marks end of file with a flag and the text "EOF".
 */
#include "generators/pipe_io.hpp"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/as_tuple.hpp"
#include "base/error_text.hpp"

namespace kavra {

Error pipeError(const char* operation, const char* endName, const std::error_code& ec) {
    std::string text = operation;
    text += ' ';
    text += endName;
    text += ": ";
    // Asio reports system errors in a category of its own; the text is the system's.
    bool systemError = ec.category() == asio::system_category() ||
                       ec.category() == std::system_category();
    // Only system categories carry errno values; a number from another category would get an
    // unrelated text from errnoText.
    text += systemError ? errnoText(ec.value()) : errorText(ec);
    return Error{std::move(text)};
}

asio::awaitable<PipeRead> readPipe(asio::posix::stream_descriptor& readingEnd,
                                   std::span<std::byte> into) {
    // Completes as soon as some bytes are there, so n can be well below the size of `into`.
    auto [ec, n] = co_await readingEnd.async_read_some(asio::buffer(into.data(), into.size()),
                                                       asTuple);
    // The error is set at end of file too, so a caller that tests only the error also stops here.
    if (ec == asio::error::eof) co_return PipeRead{0, true, Error{"EOF"}};
    if (ec) co_return PipeRead{0, false, pipeError("read", "|0", ec)};
    co_return PipeRead{n, false, std::nullopt};
}

asio::awaitable<std::optional<Error>> writePipe(asio::posix::stream_descriptor& writingEnd,
                                                std::span<const std::byte> bytes) {
    // Unlike the read, this continues after partial writes until all bytes are out or an error
    // occurs; the caller's bytes must stay valid until then.
    auto [ec, n] = co_await asio::async_write(writingEnd,
                                              asio::buffer(bytes.data(), bytes.size()),
                                              asTuple);
    (void)n;
    if (ec) co_return pipeError("write", "|1", ec);
    co_return std::nullopt;
}

}  // namespace kavra
