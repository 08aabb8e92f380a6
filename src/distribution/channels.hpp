// The three hand-offs into the hub. Each send completes only when the hub has taken it.
#pragma once

#include <memory>

#include "base/chunk.hpp"
#include "base/unbuffered_channel.hpp"
#include "distribution/client.hpp"

namespace kavra {

using ChunkChannel = UnbufferedChannel<Chunk>;
using ClientChannel = UnbufferedChannel<std::shared_ptr<client>>;

}  // namespace kavra
