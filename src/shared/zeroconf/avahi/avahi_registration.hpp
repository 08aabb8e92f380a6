// Publishing the service through the Avahi daemon over the D-Bus system bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kavra {

// How long each call to the daemon may take, at start-up and on every registration after
// it alike: a daemon that takes the bus name but never answers (stopped with SIGSTOP, say)
// must hold up neither start-up nor the watching for long.
inline constexpr std::chrono::seconds avahiCallTimeout{5};

// Asks Avahi to publish `name` of `serviceType` in "local" on `serverPort` with the TXT
// strings `txt`, on every interface and both address families, under the daemon's own
// host name. Returns true once the entry group is committed; on any failure, a call that
// took longer than avahiCallTimeout among them, writes one plain line to standard error
// and returns false. Never ends the process. The registration lasts as long as the bus
// connection, or until the daemon stops.
bool registerAvahiService(const std::string& name, const std::string& serviceType,
                          std::uint16_t serverPort, const std::vector<std::string>& txt);

}  // namespace kavra
