/*
 * Decides whether a Host value names this server, by comparing it with a list built once in the
 * constructor. Both sides are brought to the same form, lower case with one final dot removed, so
 * the comparison itself can be exact. IP literals are not in the list: they are accepted by their
 * syntax alone.
 */
#include "view/http/host_check.hpp"

#include "shared/base/ascii.hpp"

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace kavra::view {

namespace {

std::string_view withoutFinalDot(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

// A port after the name: 1 to 5 digits, at most 65535.
bool isPort(std::string_view text) {
    // The length and digit checks come before std::stoul, which would throw on text without a
    // number or on one too large.
    if (text.empty() || text.size() > 5) return false;
    if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
    return std::stoul(std::string(text)) <= 65535;
}

bool isIpv4Literal(std::string_view text) {
    boost::system::error_code error;
    boost::asio::ip::make_address_v4(std::string(text), error);
    return !error;
}

bool isIpv6Literal(std::string_view text) {
    boost::system::error_code error;
    boost::asio::ip::make_address_v6(std::string(text), error);
    return !error;
}

}  // namespace

HostCheck::HostCheck(std::string hostName, std::vector<std::string> moreNames) {
    names_.push_back("localhost");
    const std::string own = asciiLower(withoutFinalDot(hostName));
    // An empty host name adds nothing; otherwise ".local" would become an allowed name by itself.
    if (!own.empty()) {
        names_.push_back(own);
        names_.push_back(own + ".local");
    }
    for (const std::string& name : moreNames) {
        const std::string lower = asciiLower(withoutFinalDot(name));
        if (!lower.empty()) names_.push_back(lower);
    }
}

bool HostCheck::allows(std::string_view host) const {
    // Brackets are handled first because an IPv6 address has colons of its own, which the search
    // for a port below would cut at. For "[::1]:8080", end is 4, the rest ":8080" passes as a
    // port, and "::1" is parsed as the address.
    if (host.starts_with('[')) {
        const std::size_t end = host.find(']');
        if (end == std::string_view::npos) return false;
        const std::string_view rest = host.substr(end + 1);
        if (!rest.empty() && !(rest.front() == ':' && isPort(rest.substr(1)))) return false;
        return isIpv6Literal(host.substr(1, end - 1));
    }
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
        // A colon with no valid port after it refuses the whole value, which also turns away "::1"
        // without brackets.
        if (!isPort(host.substr(colon + 1))) return false;
        host = host.substr(0, colon);
    }
    if (host.empty()) return false;
    if (isIpv4Literal(host)) return true;
    // The port is off by now, so a final dot is last: with "wall" as host name, "Wall.local.:8080"
    // is compared as "wall.local".
    const std::string name = asciiLower(withoutFinalDot(host));
    return std::find(names_.begin(), names_.end(), name) != names_.end();
}

}  // namespace kavra::view
