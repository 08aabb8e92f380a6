// Where a stream source hands each chunk it reads: the hub, in the server. A plain call
// on the loop's thread; when it returns the chunk has been taken, and the source reads on.
#pragma once

#include "shared/base/chunk.hpp"

namespace kavra {

class ChunkSink {
public:
    virtual void publish(const Chunk& chunk) = 0;

protected:
    ~ChunkSink() = default;
};

}  // namespace kavra
