// Log-linear histogram of latencies in nanoseconds: 64 buckets per power of two, so any
// percentile read back is within about 1.6% of the true value, in constant memory however
// many packets arrive.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace bench {

class LatencyHistogram {
public:
    void add(std::int64_t ns) {
        const auto v = static_cast<std::uint64_t>(ns < 0 ? 0 : ns);
        ++counts_[index(v)];
        ++total_;
        if (v > max_) max_ = v;
    }

    std::uint64_t total() const { return total_; }
    std::uint64_t max() const { return max_; }

    // The value below which the fraction q of the samples lie (bucket midpoint).
    std::uint64_t percentile(double q) const {
        if (total_ == 0) return 0;
        const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total_ - 1)) + 1;
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < counts_.size(); ++i) {
            seen += counts_[i];
            if (seen >= rank) return midpoint(i);
        }
        return max_;
    }

private:
    static constexpr unsigned subBits = 6;
    static constexpr std::uint64_t sub = 1u << subBits;
    static constexpr std::size_t bucketCount = sub * (64 - subBits + 1);

    static std::size_t index(std::uint64_t v) {
        if (v < sub) return v;
        const unsigned e = 63u - static_cast<unsigned>(std::countl_zero(v));
        const std::uint64_t mantissa = v >> (e - subBits);  // in [sub, 2*sub)
        return sub * (e - subBits + 1) + (mantissa - sub);
    }

    static std::uint64_t midpoint(std::size_t i) {
        if (i < sub) return i;
        const unsigned e = static_cast<unsigned>(i / sub) + subBits - 1;
        const std::uint64_t mantissa = i % sub + sub;
        const unsigned shift = e - subBits;
        return (mantissa << shift) + ((std::uint64_t{1} << shift) >> 1);
    }

    std::array<std::uint64_t, bucketCount> counts_{};
    std::uint64_t total_ = 0;
    std::uint64_t max_ = 0;
};

}  // namespace bench
