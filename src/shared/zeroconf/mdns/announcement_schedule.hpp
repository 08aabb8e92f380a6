// What the responder multicasts unasked: probes and announcements when it starts, two
// announcements whenever the published addresses change, and the goodbye when the server
// stops. Each goes out on every joined interface that can carry it, with that interface's
// own records.
#pragma once

#include "shared/base/task_registry.hpp"
#include "shared/zeroconf/mdns/responder_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace kavra::mdns {

// Three probes, then three announcements 1, 2 and 4 seconds apart; after that, two
// announcements a second apart whenever the published addresses change (RFC 6762
// section 8.4). Nothing listens for conflicting answers: the name never changes, so
// probing only warms peers' caches.
boost::asio::awaitable<void> probeAndAnnounce(std::shared_ptr<Responder> r, TaskRegistry* tasks);

// Every interface's records with TTL 0, sent at once without waiting.
void sendGoodbye(Responder& r);

}  // namespace kavra::mdns
