// What a stream source has done so far, for a debug dump or a test to look at. The
// source updates it as it goes; atomics (relaxed) so that a reader on another thread
// sees whole values, at no cost on the loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kavra {

struct SourceStats {
    std::atomic<std::uint64_t> chunksSent{0};      // taken by the hub, empty chunks included
    std::atomic<std::size_t> lastReadBytes{0};     // size of the last chunk read
    std::atomic<std::uint64_t> recorderBytes{0};   // copied from the recorder to the muxer
    std::atomic<int> muxerPid{-1};
    std::atomic<int> recorderPid{-1};
};

}  // namespace kavra
