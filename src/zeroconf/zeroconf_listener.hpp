// The service announcement at start-up, and for as long as the process runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/task_registry.hpp"

namespace kavra {

// The announcement in force: through the Avahi daemon or through the built-in responder,
// whichever has it now.
struct Announcement;

// The service to announce: `name`@host (lower-cased) of `serviceType` on `serverPort`,
// with the TXT entry host=<host>; the built-in responder, if it is needed, runs on `loop`
// and its tasks enter `tasks`, if given. Ends the process when the host name cannot be
// had. Nothing is sent yet.
std::shared_ptr<Announcement> describeAnnouncement(boost::asio::io_context& loop, const std::string& name,
                                                   const std::string& serviceType, std::uint16_t serverPort,
                                                   TaskRegistry* tasks = nullptr);

// Registers the service through the Avahi daemon, else through the built-in responder, and
// logs which of the two succeeded. Runs on start-up's thread while the loop runs on its
// own, and returns once registered; ends the process when the built-in responder cannot
// start.
//
// With a bus, a thread of its own then watches for the Avahi daemon leaving and coming
// back: while it is gone the built-in responder answers, and each time it returns the
// service is registered with it again and the responder stops.
void installZeroconfListener(const std::shared_ptr<Announcement>& announcement);

// When the built-in responder has the announcement, multicasts its records with TTL 0 so
// that browsers drop the service at once; waits at most `bound` for that. With Avahi
// there is nothing to do: the daemon withdraws the records when the bus connection goes.
// Any thread but the loop's.
void sayGoodbye(Announcement& announcement, std::chrono::milliseconds bound);

}  // namespace kavra
