/*
 * Registers one entry per source task, each with a callback that composes its status text from the
 * shared counters when called, not at registration.
 */
#include "server/startup/source_tasks.hpp"

#include <string>

namespace kavra {

std::vector<TaskRegistry::Membership> enterSourceTasks(TaskRegistry& tasks, bool testMode, const SourceStats& stats) {
    std::vector<TaskRegistry::Membership> entries;
    // The callback holds a reference, so `stats` must outlive its use. Until a pid is recorded,
    // the text shows -1.
    entries.push_back(tasks.enter(testMode ? "test-pattern source" : "camera source", [&stats] {
        return std::string("reading the muxer's output (pid ") + std::to_string(stats.muxerPid.load()) +
               ") or handing a chunk to the hub; chunks sent: " + std::to_string(stats.chunksSent.load()) +
               ", last read: " + std::to_string(stats.lastReadBytes.load()) + " bytes";
    }));
    // Test mode has no recorder, hence a single entry.
    if (!testMode) {
        entries.push_back(tasks.enter("recorder pump", [&stats] {
            return "copying the recorder's output (pid " + std::to_string(stats.recorderPid.load()) +
                   ") into the muxer's input; bytes copied: " + std::to_string(stats.recorderBytes.load());
        }));
    }
    return entries;
}

}  // namespace kavra
