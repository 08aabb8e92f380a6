#include "view/discovery/camera.hpp"

#include "shared/base/ascii.hpp"
namespace kavra::view {

std::string cameraSlug(std::string_view instance) {
    std::string slug;
    bool gap = false;
    for (const char c : instance) {
        const char lower = asciiLower(c);
        if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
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
        if (asciiLower(std::string_view(entry).substr(0, 5)) == "host=") return entry.substr(5);
    }
    return {};
}

}  // namespace kavra::view
