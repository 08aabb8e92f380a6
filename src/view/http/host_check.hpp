// Which names a request's Host may give. A script on any web site can make a browser send
// requests to this machine under a name of the site's own, once that name's DNS answers
// with this machine's address (DNS rebinding), and then read the answers as the site's; a
// server that answers only under its own names and IP literals gives such a page nothing.
// Allowed: the machine's host name, that name under .local, localhost, an IPv4 literal, an
// IPv6 literal in brackets, and names the operator adds; each with or without a port and a
// final dot, in any letter case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavra::view {

class HostCheck {
public:
    HostCheck(std::string hostName, std::vector<std::string> moreNames);

    // `host` is the Host header's value as it came.
    bool allows(std::string_view host) const;

private:
    std::vector<std::string> names_;  // lower case, no final dot
};

}  // namespace kavra::view
