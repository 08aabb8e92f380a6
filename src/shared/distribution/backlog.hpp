// The chunks a client's socket has not taken yet, oldest first: at most 64, since a
// client that far behind is dropped. Only a client whose socket once refused part of a
// chunk has one. The ring keeps no count: the client's table entry counts its chunks
// (`pending`), and the hub passes that count in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "shared/base/chunk.hpp"

namespace kavra {

class Backlog {
public:
    static constexpr std::size_t capacity = 64;

    // Appends behind the `count` chunks held now (count < capacity).
    void push(std::size_t count, const Chunk& chunk) { slots_[(head_ + count) % capacity] = chunk; }

    const Chunk& oldest() const { return slots_[head_]; }
    // Bytes of the oldest chunk that its write has sent already.
    std::size_t& oldestSent() { return oldestSent_; }

    // Lets the oldest chunk go once it is written (or abandoned).
    void popOldest() {
        slots_[head_] = nullptr;
        head_ = (head_ + 1) % capacity;
        oldestSent_ = 0;
    }

private:
    std::array<Chunk, capacity> slots_{};
    std::uint32_t head_ = 0;
    std::size_t oldestSent_ = 0;
};

}  // namespace kavra
