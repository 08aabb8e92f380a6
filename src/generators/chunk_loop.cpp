#include "generators/chunk_loop.hpp"

#include <memory>

#include "generators/pipe_io.hpp"

namespace kavra {

boost::asio::awaitable<Error> chunkLoop(boost::asio::posix::stream_descriptor& muxerOut,
                                        ChunkSink& sink, SourceStats* stats) {
    for (;;) {
        // A new buffer every time: the previous one may still wait on clients' backlogs.
        std::shared_ptr<VideoBuffer> videoBuffer = newVideoBuffer();
        PipeRead got = co_await readPipe(muxerOut, videoBuffer->bytes);
        if (got.error) co_return *got.error;
        videoBuffer->size = got.bytes;
        if (stats) stats->lastReadBytes.store(got.bytes, std::memory_order_relaxed);
        sink.publish(Chunk(std::move(videoBuffer)));
        if (stats) stats->chunksSent.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace kavra
