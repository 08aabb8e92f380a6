// The camera source, its recorder pump, and the test-pattern source.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "shared/base/error_text.hpp"
#include "shared/base/log.hpp"
#include "server/generators/child_reaper.hpp"
#include "server/generators/child_stderr.hpp"
#include "server/generators/chunk_loop.hpp"
#include "server/generators/command.hpp"
#include "server/generators/pipe_io.hpp"
#include "server/generators/pipelines.hpp"
#include "server/generators/sources.hpp"

namespace kavra {
namespace {

// A pipe that could not be created ends the process, with the cause that errno holds:
// "Failed to get StdoutPipe for muxer too many open files".
[[noreturn]] void pipeFailed(std::string_view pipe, std::string_view role) {
    const int cause = errno;
    fatal("Failed to get", pipe, "for", role, Error{errnoText(cause)});
}

// The server's ends of a started child's output and standard error.
struct StartedChild {
    boost::asio::posix::stream_descriptor out;
    ChildStderr err;
};

// Creates the pipes on the child's standard output and standard error and starts the
// child, to be reaped when it ends, with its standard error relayed to the log under the
// program's name. A failure of any of these ends the process; `role` names the child in
// the pipes' lines ("Failed to get StdoutPipe for muxer").
StartedChild startChild(const boost::asio::any_io_executor& executor, Command& command, std::string_view role) {
    UniqueFd out = stdoutPipe(command);
    if (!out) pipeFailed("StdoutPipe", role);
    UniqueFd err = stderrPipe(command);
    if (!err) pipeFailed("StderrPipe", role);
    if (std::optional<Error> failed = startCommand(command)) fatal("Failed to start subcommand", *failed);
    boost::asio::co_spawn(executor, reapWhenEnded(command.pid), boost::asio::detached);
    return {boost::asio::posix::stream_descriptor(executor, out.release()),
            ChildStderr(executor, boost::asio::posix::stream_descriptor(executor, err.release()), command.name)};
}

// Copies the recorder's H.264 into the muxer, one read and one whole write per piece,
// through one buffer for its whole life. Either side failing ends the process: the
// recorder's end of file too, since the camera is never restarted. Before its fatal line
// the failed child's last lines reach the log: they say why it ended.
boost::asio::awaitable<void> recorderPump(boost::asio::posix::stream_descriptor muxerIn, ChildStderr muxerErr,
                                          SourceStats* stats) {
    auto executor = co_await boost::asio::this_coro::executor;
    Command recorder = makeCommand(recorderProgram, recorderCommandLine);
    StartedChild started = startChild(executor, recorder, "recorder");
    if (stats) stats->recorderPid.store(recorder.pid, std::memory_order_relaxed);

    auto recorderBuffer = std::make_unique_for_overwrite<std::byte[]>(videoBufferBytes);
    std::span<std::byte> whole(recorderBuffer.get(), videoBufferBytes);
    for (;;) {
        PipeRead got = co_await readPipe(started.out, whole);
        if (got.error) {
            co_await started.err.lastLines();
            fatal("Failed to read from recorder", *got.error);
        }
        std::optional<Error> failed = co_await writePipe(muxerIn, whole.first(got.bytes));
        if (failed) {
            co_await muxerErr.lastLines();
            fatal("Failed to write to muxer", *failed);
        }
        if (stats) stats->recorderBytes.fetch_add(got.bytes, std::memory_order_relaxed);
    }
}

// Runs the chunk loop until the muxer's output ends; then, after the muxer's last lines,
// the process ends.
boost::asio::awaitable<void> streamMuxerOutput(StartedChild& muxer, ChunkSink& sink, SourceStats* stats) {
    const Error ended = co_await chunkLoop(muxer.out, sink, stats);
    co_await muxer.err.lastLines();
    fatal("Failed to read from muxer", ended);
}

}  // namespace

boost::asio::awaitable<void> raspiCameraReader(ChunkSink& sink, SourceStats* stats) {
    auto executor = co_await boost::asio::this_coro::executor;
    Command muxer = makeCommand(muxerProgram, cameraPipeline);
    UniqueFd muxerInFd = stdinPipe(muxer);
    if (!muxerInFd) pipeFailed("StdinPipe", "muxer");
    StartedChild started = startChild(executor, muxer, "muxer");
    if (stats) stats->muxerPid.store(muxer.pid, std::memory_order_relaxed);

    boost::asio::posix::stream_descriptor muxerIn(executor, muxerInFd.release());
    boost::asio::co_spawn(executor, recorderPump(std::move(muxerIn), started.err, stats), boost::asio::detached);
    co_await streamMuxerOutput(started, sink, stats);
}

boost::asio::awaitable<void> testStream(ChunkSink& sink, SourceStats* stats) {
    auto executor = co_await boost::asio::this_coro::executor;
    Command muxer = makeCommand(muxerProgram, testPipeline);
    StartedChild started = startChild(executor, muxer, "muxer");
    if (stats) stats->muxerPid.store(muxer.pid, std::memory_order_relaxed);
    co_await streamMuxerOutput(started, sink, stats);
}

}  // namespace kavra
