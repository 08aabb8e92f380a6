// Chunk sinks, transport streams made by a real pipeline, and ffprobe's view of them, for
// the stream tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/base/chunk_sink.hpp"

namespace kavra::view::testing {

// Keeps every chunk it is given.
struct CollectingSink : ChunkSink {
    void publish(const Chunk& chunk) override { chunks.push_back(chunk); }
    std::string bytes() const;
    std::vector<Chunk> chunks;
};

// Every chunk's bytes, one after the other.
std::string bytesOf(const std::vector<Chunk>& chunks);

// What a shell command writes on standard output.
std::string commandOutput(const std::string& command);

// `frames` frames of the test picture at 25 frames a second, H.264 with a key frame every
// `keyFrameInterval` frames (10 s by default), muxed into MPEG-TS by gst-launch-1.0,
// written to `path`; returns the file's bytes (empty if the pipeline failed).
std::string encodeTestStream(const std::string& path, int frames, int keyFrameInterval = 250);

// The video frames ffprobe decodes from the file: one "key_frame,pict_type" line each
// (e.g. "1,I"), and whatever it reported as errors.
struct Decoded {
    std::vector<std::string> frames;
    std::string errors;
};
Decoded decodeFrames(const std::string& path);

// The byte offsets of the packets where the video's key frames start, as ffprobe sees them.
std::vector<std::size_t> keyFramePositions(const std::string& path);

// The PID of the packet at `offset`, and whether a payload unit starts in it.
std::uint16_t pidAt(const std::string& stream, std::size_t offset);
bool unitStartAt(const std::string& stream, std::size_t offset);
// The table id of the PSI section that starts in the packet at `offset`.
unsigned tableIdAt(const std::string& stream, std::size_t offset);

}  // namespace kavra::view::testing
