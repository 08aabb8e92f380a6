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

namespace {

std::string timeOrNull(const std::optional<RecordedBounds>& bounds, WallTime RecordedBounds::*which) {
    return bounds ? jsonString(rfc3339((*bounds).*which)) : "null";
}

std::string recordedFields(bool recorded, const std::optional<RecordedBounds>& bounds) {
    return std::string(",\"recorded\":") + (recorded ? "true" : "false") +
           ",\"oldest\":" + timeOrNull(bounds, &RecordedBounds::oldest) +
           ",\"newest\":" + timeOrNull(bounds, &RecordedBounds::newest);
}

std::optional<RecordedBounds> boundsOf(const CameraFacts& facts, const std::string& id) {
    return facts.recordedOf ? facts.recordedOf(id) : std::nullopt;
}

}  // namespace

std::string camerasJson(const std::vector<Camera>& cameras, const std::vector<std::string>& departed,
                        const CameraFacts& facts) {
    std::string out = "{\"cameras\":[";
    bool first = true;
    for (const Camera& camera : cameras) {
        if (!first) out += ',';
        first = false;
        out += "{\"id\":" + jsonString(camera.id) + ",\"name\":" + jsonString(camera.instance) +
               ",\"host\":" + jsonString(camera.host) + ",\"addresses\":[";
        for (std::size_t a = 0; a < camera.addresses.size(); ++a) {
            if (a > 0) out += ',';
            out += jsonString(camera.addresses[a].to_string());
        }
        out += "],\"port\":" + std::to_string(camera.port) + ",\"state\":" + jsonString(facts.stateOf(camera.id)) +
               ",\"tcp\":" + jsonString(cameraTcpUrl(camera)) + ",\"http\":" +
               jsonString("/cameras/" + camera.id + "/live.ts") + ",\"ws\":" +
               jsonString("/cameras/" + camera.id + "/live.ws") +
               recordedFields(facts.recording, boundsOf(facts, camera.id)) + "}";
    }
    // Its instance name went with its announcement: the id is all that is known of it.
    for (const std::string& id : departed) {
        if (!first) out += ',';
        first = false;
        out += "{\"id\":" + jsonString(id) + ",\"name\":" + jsonString(id) +
               ",\"host\":\"\",\"addresses\":[],\"port\":0,\"state\":\"left\",\"tcp\":\"\",\"http\":\"\",\"ws\":\"\"" +
               recordedFields(false, boundsOf(facts, id)) + "}";
    }
    out += "]}";
    return out;
}

}  // namespace kavra::view
