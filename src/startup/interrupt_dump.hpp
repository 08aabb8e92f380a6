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

// Registers for SIGINT, waits for one, and ends the process. The snapshot runs on the
// event loop's thread so that it sees every task at one moment; `startupEntry` is the
// dumping task's own entry, which comes first.
[[noreturn]] void waitForInterruptAndDump(boost::asio::io_context& loop, const std::string& startupEntry,
                                          std::function<std::string()> snapshot);

}  // namespace kavra
