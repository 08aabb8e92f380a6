// Debug mode's ending: an interrupt makes the server log "Exiting" and one framed entry
// holding a dump of every task, then exit with status 0.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kavra {

inline constexpr std::size_t taskDumpBytes = 1048576;

// The log entry around a dump; the dump is cut at taskDumpBytes.
std::string frameTaskDump(std::string_view dump);

// Logs "Exiting" and the framed dump, and ends the process with status 0. The snapshot
// runs on the event loop's thread so that it sees every task at one moment;
// `startupEntry`, start-up's own entry, comes first. Any thread but the loop's.
[[noreturn]] void dumpTasksAndExit(boost::asio::io_context& loop, const std::string& startupEntry,
                                   const std::function<std::string()>& snapshot);

}  // namespace kavra
