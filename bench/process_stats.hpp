// What the benchmark reads about the server process from /proc: CPU time of all its
// threads, and its resident memory now and at its peak (the peak can be reset, so that it
// covers just the measurement window).
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace bench {

struct ProcessSample {
    bool ok = false;
    double cpuSeconds = 0;  // utime + stime
    double userSeconds = 0;  // utime: the server's own code, without the kernel's
    std::int64_t rssKb = 0;  // VmRSS
    std::int64_t hwmKb = 0;  // VmHWM
};

inline ProcessSample sampleProcess(int pid) {
    ProcessSample s;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return s;
    // The command name may hold spaces and parentheses; the fields follow the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return s;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int n = 3; fields >> field; ++n) {  // field 3 is the state
        if (n == 14) utime = std::stoull(field);
        if (n == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    s.userSeconds = static_cast<double>(utime) / static_cast<double>(::sysconf(_SC_CLK_TCK));

    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line)) {
        std::istringstream words(line);
        std::string key;
        std::int64_t kb = 0;
        words >> key >> kb;
        if (key == "VmRSS:") s.rssKb = kb;
        if (key == "VmHWM:") s.hwmKb = kb;
    }
    s.ok = true;
    return s;
}

// Starts a new peak: VmHWM then reports the highest RSS from now on.
inline void resetPeakRss(int pid) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5\n";
}

}  // namespace bench
