// The soak's numbered stream: consecutive 64-bit little-endian counters 0, 1, 2, ... so
// that a reader who joins at any byte can find the word boundary and then check every
// byte that follows: a byte lost, doubled or changed breaks the count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace soak {

inline constexpr std::size_t wordBytes = 8;

// The byte at `offset` of the stream.
inline std::uint8_t byteAt(std::uint64_t offset) {
    const std::uint64_t word = offset / wordBytes;
    return static_cast<std::uint8_t>(word >> (8 * (offset % wordBytes)));
}

// Follows one reader's bytes. Until it has seen two whole words it is looking for the
// boundary; after that every byte must be the next one of the stream, and one that is
// not counts as a gap, after which it looks for the boundary again.
class PatternCheck {
public:
    void feed(const std::uint8_t* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            if (synced_) {
                if (data[i] == byteAt(next_)) {
                    ++next_;
                    ++checked_;
                    continue;
                }
                ++gaps_;
                synced_ = false;
                held_ = 0;
            }
            hold(data[i]);
        }
    }
    std::uint64_t gaps() const { return gaps_; }
    std::uint64_t checkedBytes() const { return checked_; }

private:
    // Keeps the last 16 bytes; when some alignment shows two consecutive counters, the
    // stream position of the byte after them is known.
    void hold(std::uint8_t b) {
        if (held_ == sizeof window_) {
            std::memmove(window_, window_ + 1, sizeof window_ - 1);
            --held_;
        }
        window_[held_++] = b;
        if (held_ < sizeof window_) return;
        std::uint64_t first, second;
        std::memcpy(&first, window_, wordBytes);
        std::memcpy(&second, window_ + wordBytes, wordBytes);
        if (second == first + 1) {
            synced_ = true;
            next_ = (second + 1) * wordBytes;
            held_ = 0;
        }
    }

    bool synced_ = false;
    std::uint64_t next_ = 0;
    std::uint8_t window_[2 * wordBytes] = {};
    std::size_t held_ = 0;
    std::uint64_t gaps_ = 0;
    std::uint64_t checked_ = 0;
};

}  // namespace soak
