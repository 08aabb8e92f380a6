// What a WebSocket viewer sends, read while its hub writes the stream to it. A viewer has
// nothing to say but the protocol's control frames: a Ping is answered with a Pong, a
// Close with a Close, after which the viewer is out of its hub at once; a connection that
// ends or is reset leaves the hub at once rather than at the next failed write (a browser
// that closes a player may keep its end open for a minute). Anything else closes the
// connection: a data frame (1008), a frame longer than a control frame may be (1009), an
// unmasked frame or one the protocol does not know (1002). So a viewer can make the
// server keep or write no more than a control frame at a time, and its answers go through
// the hub, which counts them with the stream's frames towards its drop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "shared/distribution/client.hpp"
#include "shared/distribution/hub.hpp"

namespace kavra::view {

// Reads `client`'s connection until the hub lets go of it; the hub, when it is gone, is
// not touched again.
boost::asio::awaitable<void> readWebSocketViewer(Hub& hub, std::shared_ptr<Client> client);

}  // namespace kavra::view
