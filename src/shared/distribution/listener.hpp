// The listening socket: every local address, IPv4 and IPv6 together where the system
// offers a dual-stack socket, with address reuse and the largest backlog allowed.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "shared/base/log.hpp"
#include "shared/base/unique_fd.hpp"

namespace kavra {

struct ListenResult {
    UniqueFd socket;  // close-on-exec, non-blocking; empty on failure
    // IPv6 for the dual-stack socket, IPv4 where the system has no IPv6.
    boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v6();
    // On failure, the text start-up prints: "listen tcp :12345: bind: address already in use".
    std::optional<Error> error;
};

ListenResult openListener(std::uint16_t port);

// An acceptor on `loop` that owns the opened listener from now on. Ends the process with
// "Failed to watch the listener" and the cause when the loop cannot watch it.
boost::asio::ip::tcp::acceptor watchListener(boost::asio::io_context& loop, ListenResult& listening);

}  // namespace kavra
