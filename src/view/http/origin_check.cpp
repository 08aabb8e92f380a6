/*
 * Compares an Origin with a Host by parsing both into the same normal form and comparing the
 * parts, so that differences in spelling alone do not count. A value that does not parse on either
 * side makes the answer false; nothing is repaired or guessed.
 */
#include "view/http/origin_check.hpp"

#include <algorithm>
#include <boost/asio/ip/address_v6.hpp>
#include <cctype>
#include <optional>
#include <string>

namespace kavra::view {

namespace {

struct Authority {
    std::string host;  // lower case; an IPv6 literal without brackets, as its address
    bool ipv6 = false;
    unsigned long port = 80;
};

bool sameLetters(std::string_view a, std::string_view b) {
    // The form of std::equal with both ends also compares the lengths. The letters are taken as
    // unsigned char because std::tolower is undefined for negative values other than EOF.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

// No value for empty text, more than five characters, anything but digits, or a number above
// 65535. The length limit also keeps std::stoul from overflowing.
std::optional<unsigned long> portOf(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
    const unsigned long port = std::stoul(std::string(text));
    if (port > 65535) return std::nullopt;
    return port;
}

// "host", "host:port", "[v6]" or "[v6]:port", nothing else.
std::optional<Authority> authorityOf(std::string_view text) {
    Authority authority;
    std::string_view rest;
    if (text.starts_with('[')) {
        const std::size_t end = text.find(']');
        if (end == std::string_view::npos) return std::nullopt;
        boost::system::error_code error;
        const auto address = boost::asio::ip::make_address_v6(std::string(text.substr(1, end - 1)), error);
        if (error) return std::nullopt;
        // Written back from the parsed address, so different spellings of one address agree:
        // "0:0:0:0:0:0:0:1" and "::1" both become "::1".
        authority.host = address.to_string();
        authority.ipv6 = true;
        rest = text.substr(end + 1);
    } else {
        const std::size_t colon = text.find(':');
        const std::string_view name = text.substr(0, colon);
        // Refuses what belongs to a longer URL, such as a path or user information: "wall/" and
        // "user@wall" are not bare authorities.
        if (name.empty() || name.find_first_of("/?#@[] ") != std::string_view::npos) return std::nullopt;
        authority.host.resize(name.size());
        std::transform(name.begin(), name.end(), authority.host.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The colon stays in rest, so both forms of host share the port check below. "wall:"
        // leaves ":", whose empty port is refused.
        rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
    }
    if (rest.empty()) return authority;
    if (rest.front() != ':') return std::nullopt;
    const std::optional<unsigned long> port = portOf(rest.substr(1));
    if (!port) return std::nullopt;
    authority.port = *port;
    return authority;
}

}  // namespace

bool isOwnOrigin(std::string_view origin, std::string_view host) {
    constexpr std::string_view scheme = "http://";
    if (origin.size() <= scheme.size() || !sameLetters(origin.substr(0, scheme.size()), scheme)) return false;
    const std::optional<Authority> theirs = authorityOf(origin.substr(scheme.size()));
    const std::optional<Authority> ours = authorityOf(host);
    return theirs && ours && theirs->host == ours->host && theirs->ipv6 == ours->ipv6 && theirs->port == ours->port;
}

}  // namespace kavra::view
