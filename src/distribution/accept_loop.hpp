// The accept loop and the connection handler it starts for every client.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>

#include "base/task_registry.hpp"
#include "distribution/channels.hpp"

namespace kavra {

// Accepts for as long as the process runs. A failed accept prints its text on standard
// output; the next attempt waits a little, longer while failures go on (at most a
// second), so that running out of descriptors neither spins a core nor floods the output.
asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor ln, ClientChannel& addchan, ClientChannel& rmchan,
                                 TaskRegistry* tasks = nullptr);

// Registers the connection with the hub, writes its queue, then deregisters and closes.
asio::awaitable<void> handleConnection(std::shared_ptr<Connection> c, ClientChannel& addchan,
                                       ClientChannel& rmchan, TaskRegistry* tasks = nullptr);

}  // namespace kavra
