// The announcement's goodbye when a service manager stops the server: browsers drop the
// camera at once instead of listing it until their caches run out (up to an hour).
#pragma once

#include "zeroconf/zeroconf_listener.hpp"

#include <chrono>
#include <memory>

namespace kavra {

// Well under a second: a service manager waits for the process to go.
inline constexpr std::chrono::milliseconds goodbyeBound{300};

// From now on SIGTERM, and SIGINT when `interruptToo`, first let `announcement` say
// goodbye (at most goodbyeBound), and then end the process by the signal's default
// action, so that its exit status is the one the signal always gave.
void sayGoodbyeOnTermination(std::shared_ptr<Announcement> announcement, bool interruptToo);

}  // namespace kavra
