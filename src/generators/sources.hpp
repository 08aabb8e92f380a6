// The stream sources: each runs the video programs as children and sends their output,
// read in pieces of at most videoBufferBytes, as chunks to the sink. Exactly one of them
// runs, co_spawn'd once on the event loop; neither ever returns. Every failure ends the
// process with a fatal log line, and so does the end of any child (in camera mode a
// moment later, through the recorder pump). Ended children are reaped.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/chunk_sink.hpp"
#include "generators/source_stats.hpp"

namespace kavra {

// Camera mode: raspivid's H.264 is pumped into gst-launch-1.0, whose MPEG transport
// stream comes back as chunks. Starts the recorder pump as a task of its own.
boost::asio::awaitable<void> raspiCameraReader(ChunkSink& sink,
                                        SourceStats* stats = nullptr);

// Test mode: one gst-launch-1.0 pipeline encodes a synthetic picture; the end of its
// output is fatal ("Failed to read from muxer EOF").
boost::asio::awaitable<void> testStream(ChunkSink& sink,
                                 SourceStats* stats = nullptr);

}  // namespace kavra
