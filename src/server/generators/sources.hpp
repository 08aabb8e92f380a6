// The stream sources: each runs the video programs as children and sends their output,
// read in pieces of at most videoBufferBytes, as chunks to the sink. Exactly one of them
// runs, co_spawn'd once on the event loop; neither ever returns. Every failure ends the
// process with a fatal log line, and so does the end of any child: the end of its
// output, or in camera mode a broken pipe to the muxer, whichever the source meets
// first. Ended children are reaped. Each child's standard error goes to the log under
// its program's name, and a child's last lines come before the fatal line about its end.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "shared/base/chunk_sink.hpp"
#include "server/generators/source_stats.hpp"

namespace kavra {

// Camera mode: raspivid's H.264 is pumped into gst-launch-1.0, whose MPEG transport
// stream comes back as chunks. Starts the recorder pump as a task of its own. The end of
// the muxer's output is fatal at once ("Failed to read from muxer EOF"): with a stalled
// recorder, the pump would never write again to find the muxer gone.
boost::asio::awaitable<void> raspiCameraReader(ChunkSink& sink,
                                        SourceStats* stats = nullptr);

// Test mode: one gst-launch-1.0 pipeline encodes a synthetic picture; the end of its
// output is fatal ("Failed to read from muxer EOF").
boost::asio::awaitable<void> testStream(ChunkSink& sink,
                                 SourceStats* stats = nullptr);

}  // namespace kavra
