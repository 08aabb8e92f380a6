// libFuzzer target for the DNS decoder (built by scripts/fuzz-dns). Any input must decode
// or be refused with a reason, without touching memory outside it; whatever decodes must
// encode and decode back to the same message, compressed or not.
#include "zeroconf/mdns/dns_message.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kavra::mdns;
    const auto decoded = decodeMessage({data, size});
    if (!decoded.message) {
        if (decoded.error.empty()) __builtin_trap();
        return 0;
    }
    for (auto compression : {Compression::off, Compression::on}) {
        // Expanding compressed names can push a message past 65535 bytes; then encoding
        // refuses, which is fine.
        const auto bytes = encodeMessage(*decoded.message, compression);
        if (!bytes) continue;
        const auto again = decodeMessage(*bytes);
        if (!again.message || !(*again.message == *decoded.message)) __builtin_trap();
    }
    return 0;
}
