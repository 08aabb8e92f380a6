// The interfaces' addresses, read again every second. Each interface publishes records
// with its own addresses and answers only queriers on its own subnets, so when the
// addresses change the records are rebuilt, the groups joined on any new interface, and
// the announcing task woken when what an interface publishes has changed.
#pragma once

#include "shared/base/task_registry.hpp"
#include "shared/zeroconf/mdns/responder_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace kavra::mdns {

// Takes in the interfaces' addresses as they are now. Keeps what it had when they cannot
// be read; rebuilds the records only when something changed.
void refreshAddresses(Responder& r);

// The task that refreshes the addresses every second until the responder stops.
boost::asio::awaitable<void> keepAddresses(std::shared_ptr<Responder> r, TaskRegistry* tasks);

}  // namespace kavra::mdns
