/*
 * Collects the task dump on the loop's thread while the calling thread waits, then logs it framed
 * and exits.
 */
#include "server/startup/task_dump.hpp"

#include <boost/asio/post.hpp>
#include <future>
#include <unistd.h>

#include "shared/base/log.hpp"

namespace kavra {

std::string frameTaskDump(std::string_view dump) {
    if (dump.size() > taskDumpBytes) dump = dump.substr(0, taskDumpBytes);
    std::string entry = "=== received SIGQUIT ===\n*** goroutine dump...\n";
    entry += dump;
    entry += "\n*** end\n";
    return entry;
}

void dumpTasksAndExit(boost::asio::io_context& loop, const std::string& startupEntry,
                      const std::function<std::string()>& snapshot) {
    logEvent("Exiting");
    std::promise<std::string> taken;
    std::future<std::string> dump = taken.get_future();
    // Capturing locals by reference works because dump.get() blocks until the handler has set the
    // value; on the loop's own thread that wait would never end.
    boost::asio::post(loop, [&taken, &snapshot] { taken.set_value(snapshot()); });
    std::string text = startupEntry + dump.get();
    logBlock(frameTaskDump(text));
    ::_exit(0);
}

}  // namespace kavra
