// Whether a camera found through Avahi still answers on the LAN. The daemon's D-Bus
// interface has no way to doubt a record, and a new resolve is answered from its cache, so
// a camera that died without a goodbye would stay for the records' whole lifetime. This
// asks the link itself: a one-shot query for the instance's SRV from a port of its own,
// sent to the mDNS group on the interfaces the camera's addresses are on, which a responder
// answers by unicast to that port (RFC 6762 section 5.1); Avahi and Kavra's own responder
// both do. Asked a few times over a few seconds, so that one lost datagram is no verdict.
#pragma once

#include "shared/dns/dns_message.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace kavra::view {

struct PresenceCheckState;

class PresenceCheck {
public:
    // Called on the loop once: true at the first answer, false when none came in time.
    // Not called once the check is destroyed.
    using Done = std::function<void(bool answered)>;

    static constexpr std::chrono::milliseconds askEvery{1000};
    static constexpr int askings = 3;  // the last is given askEvery to be answered

    // Asks about `service`, the instance's full name ("kavra@camhost._kavra._tcp.local"),
    // on the interfaces `addresses` are on.
    PresenceCheck(boost::asio::io_context& loop, mdns::DnsName service,
                  const std::vector<boost::asio::ip::address>& addresses, Done done);
    ~PresenceCheck();
    PresenceCheck(const PresenceCheck&) = delete;
    PresenceCheck& operator=(const PresenceCheck&) = delete;

private:
    std::shared_ptr<PresenceCheckState> state_;
};

}  // namespace kavra::view
