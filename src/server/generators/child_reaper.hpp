// Reaping the children: each started child is waited for as soon as it ends, so that
// none stays a zombie for the rest of the run. Nothing else is done with its end: what
// the end means to the stream is told by the child's pipes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <sys/types.h>

namespace kavra {

// Ends once `pid` has ended and been reaped. It watches a process descriptor, readable
// when the child ends; where none can be had (no descriptor left), it looks every
// `pollInterval` instead.
boost::asio::awaitable<void> reapWhenEnded(pid_t pid,
                                    std::chrono::milliseconds pollInterval = std::chrono::seconds(1));

}  // namespace kavra
