// Whether a WebSocket's Origin is the page's own. Browsers let a page of any site open a
// WebSocket to any address, with no same-origin rule to stop it reading what comes back;
// all they add is the page's origin in the Origin header. A camera's stream over a
// WebSocket is therefore given only to the wall's own page (or to a client that sends
// no Origin at all, as players and scripts do): its origin is "http://" and the Host the
// request came with, which the Host check has already allowed.
#pragma once

#include <string_view>

namespace kavra::view {

// `origin` is the Origin header's value, `host` the request's Host. The same scheme
// (http), host (letter case aside; an IPv6 literal as an address) and port (80 when none
// is written) on both sides; anything else, "null" and a malformed value are not.
bool isOwnOrigin(std::string_view origin, std::string_view host);

}  // namespace kavra::view
