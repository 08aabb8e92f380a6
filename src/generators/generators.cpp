// The camera source, its recorder pump, and the test-pattern source.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <memory>
#include <span>

#include "base/error_text.hpp"
#include "base/log.hpp"
#include "generators/child_reaper.hpp"
#include "generators/chunk_loop.hpp"
#include "generators/command.hpp"
#include "generators/pipe_io.hpp"
#include "generators/pipelines.hpp"
#include "generators/sources.hpp"

namespace kavra {
namespace {

// A pipe that could not be created ends the process: `failure` and the cause.
[[noreturn]] void pipeFailed(const char* failure) { fatal(failure, Error{errnoText(errno)}); }

// Creates the pipe on the child's standard output and starts the child, to be reaped
// when it ends; a failure of either ends the process, the pipe's with `pipeFailure`.
UniqueFd startWithStdoutPipe(const boost::asio::any_io_executor& executor, Command& command,
                             const char* pipeFailure) {
    UniqueFd out = stdoutPipe(command);
    if (!out) pipeFailed(pipeFailure);
    if (std::optional<Error> failed = startCommand(command)) fatal("Failed to start subcommand", *failed);
    boost::asio::co_spawn(executor, reapWhenEnded(command.pid), boost::asio::detached);
    return out;
}

// Copies the recorder's H.264 into the muxer, one read and one whole write per piece,
// through one buffer for its whole life. Either side failing ends the process: the
// recorder's end of file too, since the camera is never restarted.
boost::asio::awaitable<void> recorderPump(boost::asio::posix::stream_descriptor muxerIn, SourceStats* stats) {
    auto executor = co_await boost::asio::this_coro::executor;
    Command recorder = makeCommand(recorderProgram, recorderCommandLine);
    UniqueFd recorderOutFd = startWithStdoutPipe(executor, recorder, "Failed to get StdoutPipe for recorder");
    if (stats) stats->recorderPid.store(recorder.pid, std::memory_order_relaxed);
    boost::asio::posix::stream_descriptor recorderOut(executor, recorderOutFd.release());

    auto recorderBuffer = std::make_unique_for_overwrite<std::byte[]>(videoBufferBytes);
    std::span<std::byte> whole(recorderBuffer.get(), videoBufferBytes);
    for (;;) {
        PipeRead got = co_await readPipe(recorderOut, whole);
        if (got.error) fatal("Failed to read from recorder", *got.error);
        std::optional<Error> failed = co_await writePipe(muxerIn, whole.first(got.bytes));
        if (failed) fatal("Failed to write to muxer", *failed);
        if (stats) stats->recorderBytes.fetch_add(got.bytes, std::memory_order_relaxed);
    }
}

}  // namespace

boost::asio::awaitable<void> raspiCameraReader(ChunkSink& sink, SourceStats* stats) {
    auto executor = co_await boost::asio::this_coro::executor;
    Command muxer = makeCommand(muxerProgram, cameraPipeline);
    UniqueFd muxerInFd = stdinPipe(muxer);
    if (!muxerInFd) pipeFailed("Failed to get StdinPipe for muxer");
    UniqueFd muxerOutFd = startWithStdoutPipe(executor, muxer, "Failed to get StdoutPipe for muxer");
    if (stats) stats->muxerPid.store(muxer.pid, std::memory_order_relaxed);

    boost::asio::posix::stream_descriptor muxerIn(executor, muxerInFd.release());
    boost::asio::co_spawn(executor, recorderPump(std::move(muxerIn), stats), boost::asio::detached);

    boost::asio::posix::stream_descriptor muxerOut(executor, muxerOutFd.release());
    const Error ended = co_await chunkLoop(muxerOut, sink, stats);
    fatal("Failed to read from muxer", ended);
}

boost::asio::awaitable<void> testStream(ChunkSink& sink, SourceStats* stats) {
    auto executor = co_await boost::asio::this_coro::executor;
    Command muxer = makeCommand(muxerProgram, testPipeline);
    UniqueFd muxerOutFd = startWithStdoutPipe(executor, muxer, "Failed to get StdoutPipe for muxer");
    if (stats) stats->muxerPid.store(muxer.pid, std::memory_order_relaxed);

    boost::asio::posix::stream_descriptor muxerOut(executor, muxerOutFd.release());
    const Error ended = co_await chunkLoop(muxerOut, sink, stats);
    fatal("Failed to read from muxer", ended);
}

}  // namespace kavra
