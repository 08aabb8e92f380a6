/*
 * Collects every cell as text first, then measures the columns and pads them, because a column's
 * width is known only once its longest cell is.
 */
#include "view/camera_table.hpp"

#include <algorithm>
#include <array>

namespace kavra::view {
namespace {

constexpr std::size_t columns = 6;
using Row = std::array<std::string, columns>;

// A camera without addresses gives an empty cell, which the table fills with spaces alone.
std::string joinedAddresses(const Camera& camera) {
    std::string text;
    for (const auto& address : camera.addresses) {
        if (!text.empty()) text += ',';
        text += address.to_string();
    }
    return text;
}

}  // namespace

std::string cameraTable(const std::vector<Camera>& cameras, const std::string& viewHost, std::uint16_t viewPort) {
    std::vector<Row> rows{{"NAME", "HOST", "ADDRESS", "PORT", "TCP", "HTTP"}};
    for (const Camera& camera : cameras) {
        rows.push_back({camera.instance, camera.host.empty() ? "-" : camera.host, joinedAddresses(camera),
                        std::to_string(camera.port), cameraTcpUrl(camera),
                        "http://" + viewHost + ":" + std::to_string(viewPort) + "/cameras/" + camera.id + "/live.ts"});
    }
    // Widths are the maximum byte count of each column, header included, so the padding below
    // cannot go negative. With a longest name of 9 bytes, NAME is followed by 5 + 2 spaces.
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
