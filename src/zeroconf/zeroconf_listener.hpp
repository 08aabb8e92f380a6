// The service announcement at start-up.
#pragma once

// Standard headers first: asio picks its allocator by what libstdc++ has already
// declared, and every translation unit must pick the same one.
#include <cstdint>
#include <string>

#include <asio/io_context.hpp>

#include "base/task_registry.hpp"

namespace kavra {

// Registers `name`@host (lower-cased) of `serviceType` on `serverPort` with the TXT entry
// host=<host>: through the Avahi daemon, else through the built-in responder on `loop`.
// Logs which of the two succeeded. Runs on start-up's thread while `loop` runs on its
// own, and returns once registered; ends the process when the host name cannot be had
// or the built-in responder cannot start. The responder's tasks enter `tasks`, if given.
void installZeroconfListener(asio::io_context& loop, const std::string& name,
                             const std::string& serviceType, std::uint16_t serverPort,
                             TaskRegistry* tasks = nullptr);

}  // namespace kavra
