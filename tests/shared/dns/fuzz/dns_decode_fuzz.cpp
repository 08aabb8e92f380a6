// libFuzzer target for the DNS decoder (built with KAVRA_FUZZ, run by scripts/fuzz-dns). Any input must decode
// or be refused with a reason, without touching memory outside it; whatever decodes must
// encode and decode back to the same message, compressed or not, and every reply the
// responder would send to it must encode.
#include "shared/dns/dns_message.hpp"
#include "shared/zeroconf/mdns/query_answering.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kavra::mdns;
    const auto decoded = decodeMessage({data, size});
    if (!decoded.message) return 0;  // refused, and a DecodeError always names the reason
    for (auto compression : {Compression::off, Compression::on}) {
        // Expanding compressed names can push a message past 65535 bytes; then encoding
        // refuses, which is fine.
        const auto bytes = encodeMessage(*decoded.message, compression);
        if (!bytes) continue;
        const auto again = decodeMessage(*bytes);
        if (!again.message || !(*again.message == *decoded.message)) __builtin_trap();
    }
    static const ServiceRecords records = *buildServiceRecords(
        {"kavra@camhost", "_kavra._tcp", "local", 12345, "CamHost", {"host=CamHost"}},
        {boost::asio::ip::make_address("10.77.0.1")});
    ReplyLimits limits;
    for (std::uint16_t port : {std::uint16_t{5353}, std::uint16_t{40000}}) {
        const Arrival arrival{{boost::asio::ip::make_address("10.77.0.2"), port}, 2, true};
        if (const auto reply = answerQuery(*decoded.message, arrival, records, limits, kavra::Clock::now()))
            if (!encodeMessage(reply->message, Compression::on)) __builtin_trap();
    }
    return 0;
}
