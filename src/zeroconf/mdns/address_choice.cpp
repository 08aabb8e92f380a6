/*
 * Picks one non-loopback address as text, IPv4 before IPv6; within a family the last one listed
 * wins, as each overwrites the one before.
 */
#include "zeroconf/mdns/address_choice.hpp"

namespace kavra::mdns {

std::optional<std::string> chooseAddress(const std::vector<asio::ip::address>& addrs) {
    std::string ip4;
    std::string ip6;
    for (const auto& a : addrs) {
        // IPv4-mapped IPv6 addresses are unwrapped first, so they count as IPv4.
        std::optional<asio::ip::address_v4> v4;
        if (a.is_v4()) v4 = a.to_v4();
        else if (a.to_v6().is_v4_mapped()) v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
        if (v4) {
            if (!v4->is_loopback()) ip4 = v4->to_string();
        } else if (!a.to_v6().is_loopback()) {
            ip6 = a.to_v6().to_string();
        }
    }
    if (!ip4.empty()) return ip4;
    if (!ip6.empty()) return ip6;
    return std::nullopt;
}

}  // namespace kavra::mdns
