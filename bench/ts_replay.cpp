// ts-replay: writes a recorded MPEG-TS file to standard output at a fixed bit rate (the
// rate it was muxed at), one 1316-byte write at a time, from the start again at its end,
// so that a camera stand-in sends real pictures without an encoder's CPU. Its null packets
// (PID 0x1fff, stuffing every demuxer drops) carry the synthetic stream's magic, sequence
// number and send time instead, so that load-client measures latency and gaps on it as on
// the generator's stream. Runs until its reader goes away.
#include "packet_format.hpp"
#include "write_all.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void usage() {
    std::fprintf(stderr, "usage: ts-replay --rate BITS_PER_SECOND FILE\n");
    std::exit(2);
}

bool isNullPacket(const std::uint8_t* p) { return (((p[1] & 0x1f) << 8) | p[2]) == 0x1fff; }

}  // namespace

int main(int argc, char** argv) {
    double rate = 0;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--rate" && i + 1 < argc) {
            rate = std::strtod(argv[++i], nullptr);
        } else if (path.empty() && arg[0] != '-') {
            path = arg;
        } else {
            usage();
        }
    }
    if (rate <= 0 || path.empty()) usage();
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    file.resize(file.size() / bench::writeBytes * bench::writeBytes);
    if (file.empty() || file[0] != bench::syncByte) {
        std::fprintf(stderr, "ts-replay: %s is no MPEG-TS of at least %zu bytes\n", path.c_str(), bench::writeBytes);
        return 1;
    }

    const auto intervalNs = static_cast<std::int64_t>(bench::writeBytes * 8 * 1e9 / rate);
    // As the generator: a sender that fell far behind starts a fresh schedule.
    const std::int64_t maxLagNs = 200'000'000;
    std::uint8_t block[bench::writeBytes];
    std::uint64_t sequence = 0;
    std::size_t at = 0;
    std::int64_t next = bench::monotonicNs();
    for (;;) {
        timespec due{static_cast<time_t>(next / 1'000'000'000), static_cast<long>(next % 1'000'000'000)};
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
        const std::int64_t now = bench::monotonicNs();
        std::memcpy(block, file.data() + at, sizeof block);
        for (std::size_t k = 0; k < bench::packetsPerWrite; ++k) {
            std::uint8_t* p = block + k * bench::packetBytes;
            if (!isNullPacket(p)) continue;
            std::memcpy(p + bench::magicOffset, bench::magic, sizeof bench::magic);
            bench::stampPacket(p, sequence++, now);
        }
        if (!writeAll(STDOUT_FILENO, block, sizeof block)) {
            if (errno == EPIPE) return 0;
            std::fprintf(stderr, "ts-replay: write: %s\n", std::strerror(errno));
            return 1;
        }
        at = (at + sizeof block) % file.size();
        next += intervalNs;
        if (bench::monotonicNs() - next > maxLagNs) next = bench::monotonicNs();
    }
}
