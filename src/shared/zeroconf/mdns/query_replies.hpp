// The reader tasks, one per open socket: each takes in the waiting datagrams a few at a
// time, so that a flood of queries never holds up the video on the same loop; for each it
// asks the answer logic for a reply with the records of the interface it arrived on, and
// sends that reply to the querier or to both groups on that interface.
#pragma once

#include "shared/base/task_registry.hpp"
#include "shared/zeroconf/mdns/responder_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace kavra::mdns {

// Reads the socket `r->families[familyIndex]` until the responder stops or the socket
// fails.
boost::asio::awaitable<void> readQueries(std::shared_ptr<Responder> r, std::size_t familyIndex, TaskRegistry* tasks);

}  // namespace kavra::mdns
