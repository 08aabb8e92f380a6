// The loop both sources run on the muxer's output: one fresh buffer per read, the bytes
// handed to the sink exactly as read; the next read starts once the sink has taken the
// chunk. Never returns; a read error other than end of file is fatal. What the end of
// the output means depends on the source (see MuxerEnd).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/chunk_sink.hpp"
#include "generators/source_stats.hpp"

namespace kavra {

// The muxer's output can never carry data again once it has ended.
enum class MuxerEnd {
    // Camera mode: a 500 ms pause with an empty chunk each time a read finds the end.
    // The recorder pump's next write to the muxer fails and ends the process.
    pause,
    // Test mode: nothing else would notice the muxer's end, so it is fatal here.
    fatal,
};

boost::asio::awaitable<void> chunkLoop(boost::asio::posix::stream_descriptor& muxerOut,
                                ChunkSink& sink, SourceStats* stats,
                                MuxerEnd atEnd);

}  // namespace kavra
