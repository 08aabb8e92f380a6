#include "view/stream/stream_test_support.hpp"

namespace kavra::view::testing {

std::string bytesOf(const std::vector<Chunk>& chunks) {
    std::string out;
    for (const auto& chunk : chunks) out.append(reinterpret_cast<const char*>(chunk->data()), chunk->size);
    return out;
}

std::string CollectingSink::bytes() const { return bytesOf(chunks); }

}  // namespace kavra::view::testing
