// Announcing the service with the server's own Multicast DNS responder, for hosts where
// the Avahi daemon cannot be reached.
#pragma once

#include <boost/asio/io_context.hpp>

#include "base/task_registry.hpp"
#include "zeroconf/mdns/responder.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace kavra {

// Opens the responder's sockets on `loop` and starts its tasks there; the records it sends
// on an interface carry that interface's addresses, so the host name need not resolve.
// Returns once the sockets are open and the groups joined; every failure ends the process
// with a fatal log line. Called from a thread other than the one running `loop`. The
// responder's tasks enter `tasks`, a registry used on the loop's thread only, when one is
// given. With `responder`, the running responder is stored there on the loop's thread the
// moment it starts, before this returns: a goodbye posted to the loop finds it from then on.
void registerViaBuiltin(boost::asio::io_context& loop, const std::string& hostname, const std::string& name,
                        const std::string& serviceType, std::uint16_t serverPort,
                        const std::vector<std::string>& txt, TaskRegistry* tasks = nullptr,
                        mdns::ResponderHandle* responder = nullptr);

}  // namespace kavra
