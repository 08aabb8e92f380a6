// A Kavra camera as discovery found it on the LAN, and the rule that names it in URLs.
// The id is made from the DNS-SD instance name alone, so a camera that leaves and comes
// back keeps its id, and a viewer's link to it stays good.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavra::view {

struct Camera {
    std::string id;        // URL-safe, unique in the list (see cameraSlug)
    std::string instance;  // the service instance name, "kavra@camhost"
    std::string host;      // the TXT host= value, "CamHost"; empty when the TXT has none
    std::string target;    // the SRV target, "CamHost.local"
    std::vector<boost::asio::ip::address> addresses;  // sorted, no duplicates
    std::uint16_t port = 0;
    bool operator==(const Camera&) const = default;
};

// The instance name as a lower-case slug of [a-z0-9-]: every run of other bytes becomes
// one '-', none at either end; "camera" when nothing is left. "kavra@CamHost" gives
// "kavra-camhost".
std::string cameraSlug(std::string_view instance);

// The camera's host as its TXT record gives it: the value of the first "host=" among the
// record's strings, the key in any case; "" when there is none. Both browsers take it so.
std::string hostOfTxt(const std::vector<std::string>& strings);

// Where a player other than the page reaches the camera itself: "tcp://192.0.2.7:12345",
// "tcp://[2001:db8::7]:12345", or the SRV target when no address is known. An IPv4 address
// where there is one: more players take it. A link-local zone is escaped as a URL needs
// ("%25eth0"), or left plain for a log line, which shows addresses as the camera list does.
enum class ZoneForm { url, plain };
std::string cameraTcpUrl(const Camera& camera, ZoneForm zone = ZoneForm::url);

// The slug, or on a clash with an id already taken the slug with "-2", "-3", ...
template <class Taken>
std::string uniqueCameraId(std::string_view instance, Taken taken) {
    const std::string slug = cameraSlug(instance);
    if (!taken(slug)) return slug;
    for (unsigned n = 2;; ++n) {
        std::string id = slug + "-" + std::to_string(n);
        if (!taken(id)) return id;
    }
}

}  // namespace kavra::view
