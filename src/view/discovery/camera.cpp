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

}  // namespace kavra::view
