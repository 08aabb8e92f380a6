// Chunk sinks and transport packets for the stream tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/chunk_sink.hpp"

namespace kavra::view::testing {

// Keeps every chunk it is given.
struct CollectingSink : ChunkSink {
    void publish(const Chunk& chunk) override { chunks.push_back(chunk); }
    std::string bytes() const;
    std::vector<Chunk> chunks;
};

// Every chunk's bytes, one after the other.
std::string bytesOf(const std::vector<Chunk>& chunks);

}  // namespace kavra::view::testing
