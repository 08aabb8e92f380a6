// kavra-view's HTTP server: takes connections on one listening socket, reads one request
// on each, and answers as the site says (site.hpp). A connection carries one request: a
// page's files and the list are small, and a stream's connection is the hub's from then on.
//
// Limits against a hostile or broken client: the request line and headers at most
// maxHeaderBytes (431, closed), all of them within requestTime of the accept (closed, no
// answer), and at most maxConnections open at once, counting the viewers the hubs hold;
// beyond that a new connection is closed at once. Of those, at most
// maxUnfinishedPerAddress from one peer address may not have sent their request's head
// yet: beyond that, that address's new connections are closed at once (and one line,
// rate-limited, says so), so that one host trickling requests cannot take every
// connection while others find none.
//
// Beast reads the requests and does the WebSocket handshake; it is in http_server.cpp
// alone, which is why this header names none of it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "shared/base/clock.hpp"
#include "view/http/site.hpp"

namespace kavra::view {

struct ServerState;

struct ServerLimits {
    std::size_t maxConnections = 512;
    std::size_t maxHeaderBytes = 8192;
    Clock::duration requestTime = std::chrono::seconds(10);
    std::size_t maxUnfinishedPerAddress = 32;
};

class HttpServer {
public:
    HttpServer(Site& site, ServerLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Takes connections from `acceptor` (listening, on the loop) until the server goes.
    void serve(boost::asio::ip::tcp::acceptor acceptor);

    // Connections whose request is being read or answered.
    std::size_t sessions() const;

private:
    std::shared_ptr<ServerState> state_;
};

}  // namespace kavra::view
