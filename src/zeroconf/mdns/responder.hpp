// The built-in Multicast DNS / DNS-SD responder (RFC 6762, RFC 6763) for one service.
#pragma once

#include "base/log.hpp"
#include "base/task_registry.hpp"
#include "zeroconf/mdns/service_records.hpp"

#include <asio/io_context.hpp>

#include <optional>

namespace kavra::mdns {

// Checks the description, opens the sockets on port 5353, joins the groups on every
// interface and starts the reader tasks and the probing and announcing task on `loop`.
// Must run on the loop's thread. Returns the reason when it cannot start; once started
// the responder runs until the process ends and nothing refers to it again.
// Its tasks enter `tasks` when one is given.
std::optional<Error> startResponder(asio::io_context& loop, const ServiceDescription& description,
                                    TaskRegistry* tasks = nullptr);

}  // namespace kavra::mdns
