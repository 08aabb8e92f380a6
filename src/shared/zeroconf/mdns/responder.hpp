// The built-in Multicast DNS / DNS-SD responder (RFC 6762, RFC 6763) for one service.
#pragma once

#include "shared/base/log.hpp"
#include "shared/base/task_registry.hpp"
#include "shared/zeroconf/mdns/service_records.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>

namespace kavra::mdns {

struct Responder;
using ResponderHandle = std::shared_ptr<Responder>;

// Checks the description, opens the sockets on port 5353, joins the groups on every
// interface and starts the reader tasks, the task that keeps the interfaces' addresses
// and the probing and announcing task on `loop`. Must run on the loop's thread. Returns
// the reason when it cannot start; else the responder runs until stopped, and `started`,
// when given, receives its handle. Its tasks enter `tasks` when one is given.
std::optional<Error> startResponder(boost::asio::io_context& loop, const ServiceDescription& description,
                                    TaskRegistry* tasks = nullptr, ResponderHandle* started = nullptr);

// Multicasts every record with TTL 0 on every interface, so that peers forget the service
// now rather than when their caches run out (RFC 6762 section 10.1). Sends without
// waiting; on the loop's thread.
void sayGoodbye(Responder& responder);

// Closes the sockets and ends the responder's tasks, without a goodbye: another publisher
// (the Avahi daemon) is taking over the same records. On the loop's thread.
void stopResponder(Responder& responder);

}  // namespace kavra::mdns
