/*
 * Builds the camera list's JSON by appending to one string, with no JSON library. Text values go
 * through jsonString, which adds the quotes itself, while the port is appended bare as a number.
 * The state is not part of a Camera, so it is asked of the caller's stateOf by id while the list
 * is written.
 */
#include "view/http/camera_json.hpp"

#include <cstdio>

namespace kavra::view {

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be
            // negative there and be taken for control characters. As it is they pass through
            // unchanged.
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

std::string camerasJson(const std::vector<Camera>& cameras,
                        const std::function<std::string_view(const std::string& id)>& stateOf) {
    std::string out = "{\"cameras\":[";
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const Camera& camera = cameras[i];
        if (i > 0) out += ',';
        out += "{\"id\":" + jsonString(camera.id) + ",\"name\":" + jsonString(camera.instance) +
               ",\"host\":" + jsonString(camera.host) + ",\"addresses\":[";
        for (std::size_t a = 0; a < camera.addresses.size(); ++a) {
            if (a > 0) out += ',';
            out += jsonString(camera.addresses[a].to_string());
        }
        out += "],\"port\":" + std::to_string(camera.port) + ",\"state\":" + jsonString(stateOf(camera.id)) +
               ",\"tcp\":" + jsonString(cameraTcpUrl(camera)) + ",\"http\":" +
               jsonString("/cameras/" + camera.id + "/live.ts") + ",\"ws\":" +
               jsonString("/cameras/" + camera.id + "/live.ws") + "}";
    }
    out += "]}";
    return out;
}

}  // namespace kavra::view
