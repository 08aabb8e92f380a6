#include "view/camera_table.hpp"

#include <algorithm>
#include <array>

namespace kavra::view {
namespace {

constexpr std::size_t columns = 6;
using Row = std::array<std::string, columns>;

std::string joinedAddresses(const Camera& camera) {
    std::string text;
    for (const auto& address : camera.addresses) {
        if (!text.empty()) text += ',';
        text += address.to_string();
    }
    return text;
}

std::string tcpUrlWith(const Camera& camera, bool escapeZone) {
    if (camera.addresses.empty()) return {};
    // IPv4 addresses sort first: more players take them.
    const auto& address = camera.addresses.front();
    std::string host = address.to_string();
    if (address.is_v6()) {
        // A zone in a URL has its '%' escaped.
        const std::size_t zone = host.find('%');
        if (escapeZone && zone != std::string::npos) host.insert(zone + 1, "25");
        host = "[" + host + "]";
    }
    return "tcp://" + host + ":" + std::to_string(camera.port);
}

}  // namespace

std::string tcpUrl(const Camera& camera) { return tcpUrlWith(camera, true); }

std::string tcpUrlForLog(const Camera& camera) { return tcpUrlWith(camera, false); }

std::string cameraTable(const std::vector<Camera>& cameras, const std::string& viewHost, std::uint16_t viewPort) {
    std::vector<Row> rows{{"NAME", "HOST", "ADDRESS", "PORT", "TCP", "HTTP"}};
    for (const Camera& camera : cameras) {
        rows.push_back({camera.instance, camera.host.empty() ? "-" : camera.host, joinedAddresses(camera),
                        std::to_string(camera.port), tcpUrl(camera),
                        "http://" + viewHost + ":" + std::to_string(viewPort) + "/cameras/" + camera.id + "/live.ts"});
    }
    std::array<std::size_t, columns> width{};
    for (const Row& row : rows)
        for (std::size_t i = 0; i < columns; ++i) width[i] = std::max(width[i], row[i].size());

    std::string text;
    for (const Row& row : rows) {
        for (std::size_t i = 0; i + 1 < columns; ++i) {
            text += row[i];
            text.append(width[i] - row[i].size() + 2, ' ');
        }
        text += row[columns - 1];
        text += '\n';
    }
    return text;
}

}  // namespace kavra::view
