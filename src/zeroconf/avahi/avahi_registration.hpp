// Publishing the service through the Avahi daemon over the D-Bus system bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavra {

// Asks Avahi to publish `name` of `serviceType` in "local" on `serverPort` with the TXT
// strings `txt`, on every interface and both address families, under the daemon's own
// host name. Returns true once the entry group is committed; on any failure writes one
// plain line to standard error and returns false. Blocks on each call for at most
// `callTimeout`, with no limit when none is given; never ends the process. The
// registration lasts as long as the bus connection, or until the daemon stops.
bool registerAvahiService(const std::string& name, const std::string& serviceType,
                          std::uint16_t serverPort, const std::vector<std::string>& txt,
                          std::optional<std::chrono::milliseconds> callTimeout = std::nullopt);

}  // namespace kavra
