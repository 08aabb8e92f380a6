// What kavra-view's start costs with a full recording directory: CAMERAS cameras, DAYS
// days of one-minute segments (8 x 7 x 1440 = 80 640 segments, twice as many files),
// each with the index a recorder writes (a key frame every KEY seconds, a mark a second,
// an end). The .ts files are sparse: only their count and sizes matter here, since a
// whole segment's media is never read at start. Prints the time of the repair pass and
// of the catalogue's load, one after the other as kavra-view runs them.
//
//   record-catalogue [--cameras N] [--days D] [--key S] [--dir PARENT] [--keep]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "view/record/recording_catalogue.hpp"
#include "view/record/segment_index.hpp"
#include "view/record/segment_names.hpp"
#include "view/record/segment_repair.hpp"

using namespace kavra::view;
using namespace std::chrono;

namespace {

// 1 min of 4 Mbit/s, in whole packets.
constexpr std::uint64_t segmentBytes = 30'000'000 / 188 * 188;

bool writeAll(const std::string& path, const std::string& text, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (size > 0) ok = ok && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    return ::close(fd) == 0 && ok;
}

double secondsSince(steady_clock::time_point start) {
    return duration<double>(steady_clock::now() - start).count();
}

// The process's own CPU time: on a busy machine, the figure the wall clock blurs.
double cpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    int cameras = 8;
    int days = 7;
    int keySeconds = 2;
    std::string parent = std::filesystem::temp_directory_path().string();
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const bool value = i + 1 < argc;
        if (flag == "--cameras" && value) cameras = std::atoi(argv[++i]);
        else if (flag == "--days" && value) days = std::atoi(argv[++i]);
        else if (flag == "--key" && value) keySeconds = std::atoi(argv[++i]);
        else if (flag == "--dir" && value) parent = argv[++i];
        else if (flag == "--keep") keep = true;
        else {
            std::fprintf(stderr, "usage: record-catalogue [--cameras N] [--days D] [--key S] [--dir PARENT] [--keep]\n");
            return 2;
        }
    }
    std::string pattern = parent + "/record-catalogue.XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string root = pattern;

    const auto made = steady_clock::now();
    const WallTime first = floor<milliseconds>(system_clock::now()) - days * 24h;
    std::size_t segments = 0;
    for (int c = 0; c < cameras; ++c) {
        const std::string id = "kavra-cam" + std::to_string(c);
        std::filesystem::create_directory(root + "/" + id);
        for (int m = 0; m < days * 24 * 60; ++m) {
            // Cameras do not cut in step: each a little apart.
            const WallTime start = first + minutes(m) + milliseconds(c * 7919 % 60000) + milliseconds(m % 40);
            std::string index;
            for (int s = 0; s < 60; ++s) {
                const std::uint64_t offset = segmentBytes / 60 * s / 188 * 188;
                if (s % keySeconds == 0) index += indexLine({IndexEntry::Kind::keyFrame, offset, start + seconds(s)});
                if (s > 0) index += indexLine({IndexEntry::Kind::mark, offset, start + seconds(s)});
            }
            index += indexLine({IndexEntry::Kind::end, segmentBytes, start + 60s});
            const std::string stem = root + "/" + id + "/" + segmentStem(id, start);
            if (!writeAll(stem + ".ts", "", segmentBytes) || !writeAll(stem + ".idx", index, 0)) {
                std::perror(stem.c_str());
                return 1;
            }
            ++segments;
        }
    }
    std::fprintf(stderr, "made %zu segments of %d cameras in %s in %.1f s\n", segments, cameras, root.c_str(),
                 secondsSince(made));
    ::sync();

    const auto repairStart = steady_clock::now();
    const double repairCpuStart = cpuSeconds();
    const std::size_t repaired = repairRecordings(root);
    const double repairSeconds = secondsSince(repairStart);
    const double repairCpu = cpuSeconds() - repairCpuStart;
    const auto loadStart = steady_clock::now();
    const double loadCpuStart = cpuSeconds();
    RecordingCatalogue catalogue(root);
    const std::size_t loaded = catalogue.load();
    const double loadSeconds = secondsSince(loadStart);
    const double loadCpu = cpuSeconds() - loadCpuStart;

    std::size_t keyFrames = 0;
    for (const auto& id : catalogue.cameras()) {
        for (const auto& segment : catalogue.segments(id)) keyFrames += segment.keyFrames.size();
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("segments %zu (repaired %zu), key frames %zu\n", loaded, repaired, keyFrames);
    std::printf("repair pass %.2f s, catalogue load %.2f s, together %.2f s; peak resident %ld MiB\n",
                repairSeconds, loadSeconds, repairSeconds + loadSeconds, usage.ru_maxrss / 1024);
    std::printf("CPU time: repair pass %.2f s, catalogue load %.2f s\n", repairCpu, loadCpu);

    if (!keep) std::filesystem::remove_all(root);
    return loaded == segments ? 0 : 1;
}
