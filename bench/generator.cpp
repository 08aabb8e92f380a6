// ts-generator: writes the synthetic stream to standard output at a fixed bit rate, one
// 1316-byte write at a time, each packet stamped with its sequence number and the
// CLOCK_MONOTONIC time just before the write. It runs until its reader goes away.
#include "packet_format.hpp"
#include "write_all.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

void usage() {
    std::fprintf(stderr, "usage: ts-generator --rate BITS_PER_SECOND\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    double rate = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--rate" && i + 1 < argc) {
            rate = std::strtod(argv[++i], nullptr);
        } else {
            usage();
        }
    }
    if (rate <= 0) usage();

    const auto intervalNs = static_cast<std::int64_t>(bench::writeBytes * 8 * 1e9 / rate);
    // A sender that fell this far behind (its reader stalled) starts a fresh schedule
    // instead of bursting the backlog, as a live source would.
    const std::int64_t maxLagNs = 200'000'000;

    std::uint8_t block[bench::writeBytes];
    for (std::size_t k = 0; k < bench::packetsPerWrite; ++k) bench::initPacket(block + k * bench::packetBytes);

    std::uint64_t sequence = 0;
    std::int64_t next = bench::monotonicNs();
    for (;;) {
        timespec due{static_cast<time_t>(next / 1'000'000'000), static_cast<long>(next % 1'000'000'000)};
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
        const std::int64_t now = bench::monotonicNs();
        for (std::size_t k = 0; k < bench::packetsPerWrite; ++k) {
            bench::stampPacket(block + k * bench::packetBytes, sequence++, now);
        }
        if (!writeAll(STDOUT_FILENO, block, sizeof block)) {
            if (errno == EPIPE) return 0;
            std::fprintf(stderr, "ts-generator: write: %s\n", std::strerror(errno));
            return 1;
        }
        next += intervalNs;
        if (bench::monotonicNs() - next > maxLagNs) next = bench::monotonicNs();
    }
}
