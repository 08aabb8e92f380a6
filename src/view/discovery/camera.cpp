/*
 * Derives a camera's slug, host name and player URL from discovery data, with no state kept
 * between calls.
 */
#include "view/discovery/camera.hpp"

#include "shared/base/ascii.hpp"

#include <algorithm>
namespace kavra::view {

std::string cameraSlug(std::string_view instance) {
    std::string slug;
    bool gap = false;
    for (const char c : instance) {
        const char lower = asciiLower(c);
        if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
            // The dash waits for the next kept character, so none ends up at either end:
            // "--Cam__1!" gives "cam-1".
            if (gap && !slug.empty()) slug += '-';
            slug += lower;
            gap = false;
        } else {
            gap = true;
        }
    }
    return slug.empty() ? "camera" : slug;
}

std::string hostOfTxt(const std::vector<std::string>& strings) {
    for (const std::string& entry : strings) {
        // An entry shorter than five characters simply fails to match. The first match wins, even
        // with an empty value.
        if (asciiLower(std::string_view(entry).substr(0, 5)) == "host=") return entry.substr(5);
    }
    return {};
}

std::string cameraTcpUrl(const Camera& camera, ZoneForm zone) {
    std::string host = camera.target;
    // With no IPv4 address the first IPv6 one is used, in brackets so its colons stay apart from
    // the port's.
    const auto v4 = std::find_if(camera.addresses.begin(), camera.addresses.end(),
                                 [](const boost::asio::ip::address& address) { return address.is_v4(); });
    if (v4 != camera.addresses.end()) {
        host = v4->to_string();
    } else if (!camera.addresses.empty()) {
        std::string literal = camera.addresses.front().to_string();
        const std::size_t percent = literal.find('%');
        if (zone == ZoneForm::url && percent != std::string::npos) literal.insert(percent + 1, "25");
        host = "[" + literal + "]";
    }
    return "tcp://" + host + ":" + std::to_string(camera.port);
}

}  // namespace kavra::view
