// The loop both sources run on the muxer's output: every read, into one buffer kept for
// the loop's life, becomes a chunk of exactly the bytes read, handed to the sink; the
// next read starts once the sink has taken the chunk. The muxer's output can never carry data again once it has ended, and nothing
// would come to the viewers any more, so the loop returns then and the source ends the
// process: in camera mode as in test mode.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "shared/base/chunk_sink.hpp"
#include "shared/base/log.hpp"
#include "server/generators/source_stats.hpp"

namespace kavra {

// Returns only when a read fails: with "EOF" once the muxer's output has ended, or with
// the read's error.
boost::asio::awaitable<Error> chunkLoop(boost::asio::posix::stream_descriptor& muxerOut,
                                        ChunkSink& sink, SourceStats* stats);

}  // namespace kavra
