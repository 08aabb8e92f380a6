#include "server/generators/chunk_loop.hpp"

#include <memory>
#include <span>

#include "server/generators/pipe_io.hpp"

namespace kavra {

boost::asio::awaitable<Error> chunkLoop(boost::asio::posix::stream_descriptor& muxerOut,
                                        ChunkSink& sink, SourceStats* stats) {
    // One read buffer for the loop's life: a read can take videoBufferBytes, but the chunk
    // made of it holds just the bytes read, since it may wait long on clients' backlogs.
    auto videoBuffer = std::make_unique_for_overwrite<std::byte[]>(videoBufferBytes);
    const std::span<std::byte> whole(videoBuffer.get(), videoBufferBytes);
    for (;;) {
        PipeRead got = co_await readPipe(muxerOut, whole);
        if (got.error) co_return *got.error;
        if (stats) stats->lastReadBytes.store(got.bytes, std::memory_order_relaxed);
        sink.publish(makeChunk(whole.first(got.bytes)));
        if (stats) stats->chunksSent.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace kavra
