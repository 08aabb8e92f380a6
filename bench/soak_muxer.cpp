// soak-muxer: stands in for the muxer during the soak. It writes the numbered stream
// (soak_pattern.hpp) to standard output like a live source that is not steady: about
// --rate bits per second in writes of varied size, then now and then a pause of up to
// 3 s, then a burst of what the pause held back and more, all in one write. It runs
// until its reader goes away.
#include "soak_pattern.hpp"
#include "write_all.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    double rate = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rate" && i + 1 < argc) {
            rate = std::strtod(argv[++i], nullptr);
        } else {
            std::fprintf(stderr, "usage: soak-muxer --rate BITS_PER_SECOND\n");
            return 2;
        }
    }
    if (rate <= 0) return 2;

    using Clock = std::chrono::steady_clock;
    std::mt19937 random(12345);
    std::uniform_int_distribution<std::size_t> writeSize(1, 4000);
    std::uniform_int_distribution<int> pauseMs(500, 3000);
    std::uniform_int_distribution<int> steadyMs(2000, 8000);
    std::vector<std::uint8_t> buffer;
    std::uint64_t offset = 0;
    const double bytesPerSecond = rate / 8;

    auto emit = [&](std::size_t size) {
        buffer.resize(size);
        for (std::size_t i = 0; i < size; ++i) buffer[i] = soak::byteAt(offset + i);
        offset += size;
        return writeAll(STDOUT_FILENO, buffer.data(), size);
    };

    for (;;) {
        // Steady: writes of 1 to 4000 bytes paced to the rate.
        const auto steadyEnd = Clock::now() + std::chrono::milliseconds(steadyMs(random));
        while (Clock::now() < steadyEnd) {
            const std::size_t size = writeSize(random);
            if (!emit(size)) return 0;
            std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(size) / bytesPerSecond));
        }
        // Silent for a while, then everything at once and half a second more.
        const int pause = pauseMs(random);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        const auto burst = static_cast<std::size_t>(bytesPerSecond * (pause + 500) / 1000.0);
        if (!emit(burst)) return 0;
    }
}
