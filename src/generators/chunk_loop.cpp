#include "generators/chunk_loop.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>

#include "base/as_tuple.hpp"
#include "base/log.hpp"
#include "generators/pipe_io.hpp"

namespace kavra {

boost::asio::awaitable<void> chunkLoop(boost::asio::posix::stream_descriptor& muxerOut,
                                ChunkSink& sink, SourceStats* stats,
                                MuxerEnd atEnd) {
    // The executor on a statement of its own: GCC 12 mishandles co_await in constructor arguments.
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer pause(executor);
    for (;;) {
        // A new buffer every time: the previous one may still wait on clients' backlogs.
        std::shared_ptr<VideoBuffer> videoBuffer = newVideoBuffer();
        PipeRead got = co_await readPipe(muxerOut, videoBuffer->bytes);
        if (got.endOfFile && atEnd == MuxerEnd::pause) {
            // Once the muxer is gone every read ends at once, so this paces the loop; the
            // empty chunk still visits every client, and its send finds reset connections.
            if (stats) stats->endOfFilePauses.fetch_add(1, std::memory_order_relaxed);
            logEvent("No data from muxer");
            pause.expires_after(std::chrono::milliseconds(500));
            co_await pause.async_wait(asTuple);
            logEvent("Slept well");
        } else if (got.error) {
            fatal("Failed to read from muxer", *got.error);
        }
        videoBuffer->size = got.bytes;
        if (stats) stats->lastReadBytes.store(got.bytes, std::memory_order_relaxed);
        sink.publish(Chunk(std::move(videoBuffer)));
        if (stats) stats->chunksSent.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace kavra
