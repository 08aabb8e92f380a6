// What a peer hears from the responder without asking: three identical probes (ID 0, as
// every multicast query) a random pause of under 250 ms apart, then three announcements 1 and 2 seconds apart, and then
// silence.
#include "shared/dns/dns_message.hpp"
#include "shared/zeroconf/mdns/peer_link.hpp"
#include "shared/zeroconf/mdns/responder.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kavra {
namespace {

using namespace mdns;

struct Heard {
    double at;
    DnsMessage message;
};

std::vector<std::uint8_t> fromHex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Starts the responder on the link and returns every multicast datagram that the peer hears
// within `seconds`; `afterEach` runs after each one with the count heard so far.
std::vector<Heard> hearTheResponder(int seconds, const std::function<void(std::size_t)>& afterEach = {}) {
    testing::PeerLink link;
    const std::string command = link.inPeer("/usr/bin/python3 " + testing::mdnsTestFile("capture_multicast.py") +
                                            " 10.77.0.2 10.77.0.1 " + std::to_string(seconds));
    FILE* capture = ::popen(command.c_str(), "r");
    if (capture == nullptr) {
        ADD_FAILURE() << "cannot start the peer's capture";
        return {};
    }
    char line[20000];
    if (std::fgets(line, sizeof line, capture) == nullptr || std::string(line) != "ready\n") {
        ADD_FAILURE() << "the peer's capture did not get ready";
        ::pclose(capture);
        return {};
    }

    boost::asio::io_context loop;
    auto work = boost::asio::make_work_guard(loop);
    // Until the loop's thread starts, this one is the loop's.
    if (const auto error = startResponder(loop, {"kavra@camhost", "_kavra._tcp", "local", 12345, "CamHost", {"host=CamHost"}})) {
        ADD_FAILURE() << error->text;
        ::pclose(capture);
        return {};
    }
    std::thread thread([&loop] { loop.run(); });

    std::vector<Heard> heard;
    while (std::fgets(line, sizeof line, capture) != nullptr) {
        std::istringstream fields(line);
        double at;
        std::string hex;
        fields >> at >> hex;
        auto decoded = decodeMessage(fromHex(hex));
        if (!decoded.message) {
            ADD_FAILURE() << decodeErrorText(decoded.error);
            continue;
        }
        heard.push_back({at, std::move(*decoded.message)});
        if (afterEach) afterEach(heard.size());
    }
    ::pclose(capture);
    loop.stop();
    thread.join();
    return heard;
}

TEST(AnnouncementSchedule, ThreeProbesThenThreeAnnouncementsThenSilence) {
    const auto heard = hearTheResponder(10);

    ASSERT_EQ(heard.size(), 6u);
    const DnsName instance{"kavra@camhost", "_kavra", "_tcp", "local"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("probe " + std::to_string(i));
        const DnsMessage& probe = heard[i].message;
        EXPECT_EQ(probe.id, 0) << "a multicast query";
        EXPECT_EQ(probe.flags, 0);
        ASSERT_EQ(probe.questions.size(), 1u);
        EXPECT_EQ(probe.questions[0], (DnsQuestion{instance, typePtr, classIn}));
        EXPECT_TRUE(probe.answers.empty());
        ASSERT_EQ(probe.authorities.size(), 2u);
        EXPECT_EQ(probe.authorities[0].type, typeSrv);
        EXPECT_EQ(probe.authorities[1].type, typeTxt);
        for (const auto& r : probe.authorities) {
            EXPECT_EQ(r.rclass, classIn);
            EXPECT_EQ(r.ttl, 3200u);
        }
        if (i > 0) {
            EXPECT_LT(heard[i].at - heard[i - 1].at, 0.5);
        }
    }
    for (int i = 3; i < 6; ++i) {
        SCOPED_TRACE("announcement " + std::to_string(i - 3));
        const DnsMessage& announcement = heard[i].message;
        EXPECT_EQ(announcement.id, 0);
        EXPECT_EQ(announcement.flags, flagResponse | flagAuthoritative);
        EXPECT_TRUE(announcement.questions.empty());
        ASSERT_EQ(announcement.answers.size(), 4u);
        EXPECT_EQ(announcement.answers[0].type, typeSrv);
        EXPECT_EQ(announcement.answers[0].rclass, classIn | classTopBit);
        EXPECT_EQ(announcement.answers[2].type, typePtr);
        EXPECT_EQ(announcement.answers[2].rclass, classIn);
        ASSERT_EQ(announcement.additionals.size(), 1u);
        EXPECT_EQ(announcement.additionals[0].type, typeA);
        EXPECT_EQ(announcement.additionals[0].ttl, 120u);
    }
    EXPECT_LT(heard[3].at - heard[2].at, 0.5);
    EXPECT_NEAR(heard[4].at - heard[3].at, 1.0, 0.45);
    EXPECT_NEAR(heard[5].at - heard[4].at, 2.0, 0.45);
    // After the third, nothing more within the 10 seconds listened.
    EXPECT_LT(heard[5].at, 5.0);
}

// The address records change when the interface gets another address: peers hear two
// announcements a second apart with the new set (RFC 6762 section 8.4).
TEST(AnnouncementSchedule, ANewAddressIsAnnouncedTwice) {
    const auto heard = hearTheResponder(14, [](std::size_t count) {
        if (count == 6) testing::runCommand("ip addr add 10.77.0.9/24 dev kvsrv");
    });

    ASSERT_EQ(heard.size(), 8u);
    for (std::size_t i = 6; i < 8; ++i) {
        SCOPED_TRACE("announcement of the new address " + std::to_string(i - 5));
        const DnsMessage& announcement = heard[i].message;
        EXPECT_EQ(announcement.flags, flagResponse | flagAuthoritative);
        ASSERT_EQ(announcement.additionals.size(), 2u);
        EXPECT_EQ(announcement.additionals[0].data, RecordData(RawData{{10, 77, 0, 1}}));
        EXPECT_EQ(announcement.additionals[1].data, RecordData(RawData{{10, 77, 0, 9}}));
    }
    EXPECT_NEAR(heard[7].at - heard[6].at, 1.0, 0.45);
}

}  // namespace
}  // namespace kavra
