// The loop both sources run on the muxer's output: one fresh buffer per read, the bytes
// sent exactly as read, and a 500 ms pause with an empty chunk each time the output is
// at its end. Never returns; a read error other than end of file is fatal.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "base/chunk.hpp"
#include "base/unbuffered_channel.hpp"
#include "generators/source_stats.hpp"

namespace kavra {

asio::awaitable<void> chunkLoop(asio::posix::stream_descriptor& muxerOut,
                                UnbufferedChannel<Chunk>& msgchan, SourceStats* stats);

}  // namespace kavra
