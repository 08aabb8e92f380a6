// The built-in querier's rules with a clock of the test's own: when it asks, what it
// says it knows, and how long what it heard lives.
#include "view/discovery/browse_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace kavra::view {
namespace {

using namespace std::chrono_literals;
using namespace kavra::mdns;
using boost::asio::ip::make_address;

const DnsName service{"_kavra", "_tcp", "local"};
const DnsName instance{"kavra@camhost", "_kavra", "_tcp", "local"};
const DnsName host{"CamHost", "local"};
const Clock::time_point t0{};

DnsRecord ptr(std::uint32_t ttl = 3200) { return {service, typePtr, classIn, ttl, PtrData{instance}}; }
DnsRecord srv(std::uint32_t ttl = 3200, std::uint16_t port = 8554) {
    return {instance, typeSrv, classIn | classTopBit, ttl, SrvData{0, 0, port, host}};
}
DnsRecord txt(std::uint32_t ttl = 3200) { return {instance, typeTxt, classIn | classTopBit, ttl, *txtData({"host=CamHost"})}; }
DnsRecord a(std::uint8_t last, std::uint32_t ttl = 120, bool flush = true) {
    return {host, typeA, static_cast<std::uint16_t>(classIn | (flush ? classTopBit : 0)), ttl,
            RawData{{10, 0, 0, last}}};
}

DnsMessage response(std::vector<DnsRecord> answers) {
    DnsMessage m;
    m.flags = flagResponse | flagAuthoritative;
    m.answers = std::move(answers);
    return m;
}

// The questions of the query due at `at`, as sorted "name type" lines; empty when none is due.
std::vector<std::string> asked(BrowseState& state, Clock::time_point at) {
    std::vector<std::string> lines;
    if (const auto query = state.dueQuery(at))
        for (const auto& q : query->questions) lines.push_back(nameText(q.name) + " " + std::to_string(q.type));
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> addressesOf(const BrowseState& state) {
    std::vector<std::string> found;
    for (const Camera& c : state.cameras())
        for (const auto& address : c.addresses) found.push_back(c.instance + " " + address.to_string());
    return found;
}

TEST(BrowseState, AsksAtOnceThenAtDoublingIntervalsUpToAnHour) {
    BrowseState state(service, t0);
    EXPECT_EQ(asked(state, t0), std::vector<std::string>{"_kavra._tcp.local. 12"});
    Clock::duration interval = 1s;
    Clock::time_point at = t0;
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(asked(state, at + interval - 1ms).empty()) << i;
        at += interval;
        EXPECT_EQ(asked(state, at).size(), 1u) << i;
        interval = std::min<Clock::duration>(interval * 2, 60min);
    }
    EXPECT_EQ(state.nextEvent() - at, Clock::duration(60min));

    // A new interface: at once again, then a second later.
    state.restartBrowsing(at + 5s);
    EXPECT_EQ(asked(state, at + 5s).size(), 1u);
    EXPECT_TRUE(asked(state, at + 5999ms).empty());
    EXPECT_EQ(asked(state, at + 6s).size(), 1u);
}

TEST(BrowseState, ResolvesAnInstanceAndAsksForWhatIsMissing) {
    BrowseState state(service, t0);
    asked(state, t0);
    ASSERT_TRUE(state.receive(response({ptr()}), t0 + 10ms));
    EXPECT_EQ(asked(state, t0 + 10ms), (std::vector<std::string>{"kavra@camhost._kavra._tcp.local. 16",
                                                                 "kavra@camhost._kavra._tcp.local. 33"}));
    EXPECT_TRUE(state.cameras().empty());

    ASSERT_TRUE(state.receive(response({srv(), txt()}), t0 + 20ms));
    EXPECT_EQ(asked(state, t0 + 20ms), (std::vector<std::string>{"CamHost.local. 1", "CamHost.local. 28"}));
    // Unanswered, asked again a second later, then two seconds after that.
    EXPECT_TRUE(asked(state, t0 + 500ms).empty());
    EXPECT_EQ(asked(state, t0 + 1020ms).size(), 3u);  // and the service's own second question
    EXPECT_TRUE(asked(state, t0 + 2500ms).empty());
    EXPECT_EQ(asked(state, t0 + 3020ms), (std::vector<std::string>{"CamHost.local. 1", "CamHost.local. 28",
                                                                    "_kavra._tcp.local. 12"}));

    ASSERT_TRUE(state.receive(response({a(7)}), t0 + 4s));
    const auto cameras = state.cameras();
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0], (Camera{"", "kavra@camhost", "CamHost", "CamHost.local", {make_address("10.0.0.7")}, 8554}));
}

TEST(BrowseState, KeepsOnlyThisServicesRecordsFromResponses) {
    BrowseState state(service, t0);
    DnsRecord other = ptr();
    other.name = {"_http", "_tcp", "local"};
    DnsRecord stranger = a(9);
    stranger.name = {"other", "local"};
    EXPECT_FALSE(state.receive(response({other, stranger}), t0));
    DnsMessage query = response({ptr(), srv(), txt(), a(7)});
    query.flags = 0;  // a querier's known answers are not news
    EXPECT_FALSE(state.receive(query, t0));
    EXPECT_EQ(state.cache().size(), 0u);
    // The address comes in the same response as the SRV that names it.
    EXPECT_TRUE(state.receive(response({ptr(), srv(), txt(), a(7)}), t0));
    EXPECT_EQ(state.cache().size(), 4u);
}

// A record with more than half its TTL left goes in the query as a known answer, with the
// TTL it has left; after that, it is asked for like anything else.
TEST(BrowseState, KnownAnswersAreThoseWithMoreThanHalfTheirTtlLeft) {
    BrowseState state(service, t0);
    asked(state, t0);
    state.receive(response({ptr(100)}), t0);
    const auto first = state.dueQuery(t0 + 1s);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->answers.size(), 1u);
    EXPECT_EQ(first->answers[0].ttl, 99u);
    EXPECT_EQ(first->answers[0].data, RecordData(PtrData{instance}));

    const auto later = state.dueQuery(t0 + 63s);  // the browse interval is 32 s by then
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->answers.empty());
}

// A record is asked for at 80, 85, 90 and 95 % of its TTL (each point up to 2 % later),
// then left to expire; gone, it is asked for again as missing.
TEST(BrowseState, RefreshesEachRecordFourTimesThenLetsItExpire) {
    BrowseState state(service, t0);
    state.receive(response({ptr(), srv(1000), txt(), a(7, 1000)}), t0);
    Clock::time_point at = t0;
    std::vector<int> refreshedAt;  // seconds
    for (; at < t0 + 1000s; at += 1s) {
        state.expire(at);
        for (const auto& line : asked(state, at))
            if (line == "kavra@camhost._kavra._tcp.local. 33") refreshedAt.push_back(static_cast<int>((at - t0) / 1s));
    }
    ASSERT_EQ(refreshedAt.size(), 4u);
    const int points[] = {800, 850, 900, 950};
    for (int i = 0; i < 4; ++i) {
        EXPECT_GE(refreshedAt[i], points[i]);
        EXPECT_LE(refreshedAt[i], points[i] + 21);
    }
    EXPECT_EQ(state.cameras().size(), 1u);
    EXPECT_TRUE(state.expire(t0 + 1000s));
    EXPECT_TRUE(state.cameras().empty());
    const auto again = asked(state, t0 + 1000s);
    EXPECT_NE(std::find(again.begin(), again.end(), "kavra@camhost._kavra._tcp.local. 33"), again.end());
}

TEST(BrowseState, AGoodbyeRemovesTheCameraASecondLater) {
    BrowseState state(service, t0);
    state.receive(response({ptr(), srv(), txt(), a(7)}), t0);
    ASSERT_EQ(state.cameras().size(), 1u);
    EXPECT_TRUE(state.receive(response({ptr(0), srv(0), txt(0), a(7, 0)}), t0 + 10s));
    EXPECT_FALSE(state.expire(t0 + 10s + 999ms));
    EXPECT_EQ(state.cameras().size(), 1u);
    EXPECT_TRUE(state.expire(t0 + 11s));
    EXPECT_TRUE(state.cameras().empty());
    EXPECT_EQ(state.cache().size(), 0u);
    EXPECT_LE(state.nextEvent(), t0 + 11s);  // browsing goes on
}

// A cache-flush record replaces the other data of its name and type heard over a second
// before, a second later; what came in the same second stays (RFC 6762 section 10.2).
TEST(BrowseState, ACacheFlushRecordRetiresTheOldAddress) {
    BrowseState state(service, t0);
    state.receive(response({ptr(), srv(), txt(), a(1)}), t0);
    state.receive(response({a(2)}), t0 + 5s);  // a new address, with the flush bit
    state.receive(response({a(3, 120, false)}), t0 + 5500ms);
    state.expire(t0 + 5999ms);
    EXPECT_EQ(addressesOf(state), (std::vector<std::string>{"kavra@camhost 10.0.0.1", "kavra@camhost 10.0.0.2",
                                                            "kavra@camhost 10.0.0.3"}));
    state.expire(t0 + 6s);
    EXPECT_EQ(addressesOf(state),
              (std::vector<std::string>{"kavra@camhost 10.0.0.2", "kavra@camhost 10.0.0.3"}));
    // The same record again with the flush bit keeps itself.
    state.receive(response({a(2), a(3)}), t0 + 20s);
    state.expire(t0 + 30s);
    EXPECT_EQ(addressesOf(state),
              (std::vector<std::string>{"kavra@camhost 10.0.0.2", "kavra@camhost 10.0.0.3"}));
}

// What anyone on the LAN can send, in bulk, after a real camera: the real camera stays,
// and what is kept stays within the limits whatever the flood.
struct FloodCase {
    const char* what;
    BrowseLimits limits;
    std::function<DnsMessage(int)> datagram;
    std::size_t cameras;      // kept at the end, the real one among them
    std::size_t addresses;    // of the real camera
    std::size_t mostRecords;  // in the cache
};

DnsName fakeInstance(int i) { return {"fake" + std::to_string(i), "_kavra", "_tcp", "local"}; }
DnsName fakeHost(int i) { return {"fake" + std::to_string(i), "local"}; }
RawData fakeAddress(int i) {
    return RawData{{10, 1, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(i % 250 + 1)}};
}

DnsMessage fakeCamera(int i) {
    return response({{service, typePtr, classIn, 3200, PtrData{fakeInstance(i)}},
                     {fakeInstance(i), typeSrv, classIn | classTopBit, 120, SrvData{0, 0, 8554, fakeHost(i)}},
                     {fakeHost(i), typeA, classIn | classTopBit, 120, fakeAddress(i)}});
}

BrowseLimits limits(std::size_t instances, std::size_t records, std::size_t perSet) {
    return {instances, {records, perSet}};
}

TEST(BrowseState, AFloodFromTheLanStaysWithinTheLimits) {
    const FloodCase cases[] = {
        {"fake cameras beyond the limit", limits(5, 4096, 32), fakeCamera, 5, 1, 4 + 4 * 3},
        {"names of other services and hosts", limits(300, 4096, 32),
         [](int i) {
             return response({{fakeHost(i), typeA, classIn, 120, fakeAddress(i)},
                              {{"x" + std::to_string(i), "_http", "_tcp", "local"}, typeTxt, classIn, 120,
                               *txtData({"a=b"})}});
         },
         1, 1, 4},
        {"addresses without end for the camera's host", limits(300, 4096, 8),
         [](int i) { return response({{host, typeA, classIn, 120, fakeAddress(i)}}); }, 1, 8, 3 + 8},
        {"instances that never resolve, beyond the records", limits(3000, 50, 32),
         [](int i) {
             return response({{service, typePtr, classIn, 3200, PtrData{fakeInstance(i)}},
                              {fakeInstance(i), typeTxt, classIn, 120, *txtData({"host=x"})}});
         },
         1, 1, 50},
        {"records of instances nobody pointed at", limits(300, 4096, 32),
         [](int i) {
             return response({{fakeInstance(i), typeTxt, classIn, 120, *txtData({"host=x"})},
                              {fakeInstance(i), typeSrv, classIn, 120, SrvData{0, 0, 1, fakeHost(i)}}});
         },
         1, 1, 4},
    };
    for (const FloodCase& c : cases) {
        BrowseState state(service, t0, c.limits);
        state.receive(response({ptr(), srv(), txt(), a(7)}), t0);
        for (int i = 0; i < 2000; ++i) state.receive(c.datagram(i), t0 + std::chrono::milliseconds(i));
        const auto cameras = state.cameras();
        EXPECT_EQ(cameras.size(), c.cameras) << c.what;
        const auto real = std::find_if(cameras.begin(), cameras.end(),
                                       [](const Camera& camera) { return camera.instance == "kavra@camhost"; });
        ASSERT_NE(real, cameras.end()) << c.what;
        EXPECT_EQ(real->addresses.size(), c.addresses) << c.what;
        EXPECT_LE(state.cache().size(), c.mostRecords) << c.what;
        // Whatever is kept is still asked about as usual, in one query.
        EXPECT_TRUE(state.dueQuery(t0 + 5s)) << c.what;
    }
}

// Each change brings up the cameras whose records it touched, and no others.
TEST(BrowseState, TellsOnlyTheCamerasAChangeTouched) {
    BrowseState state(service, t0);
    const auto instances = [&state] {
        std::vector<std::string> names;
        for (const auto& [instance, camera] : state.takeUpdates())
            names.push_back(instance + (camera ? "" : " gone"));
        return names;
    };
    state.receive(response({ptr(), srv(), txt(), a(7)}), t0);
    EXPECT_EQ(instances(), std::vector<std::string>{"kavra@camhost"});
    state.receive(fakeCamera(1), t0 + 1s);
    EXPECT_EQ(instances(), std::vector<std::string>{"fake1"});
    state.receive(response({ptr(), srv(), txt(), a(7)}), t0 + 2s);  // nothing new
    EXPECT_TRUE(instances().empty());
    state.receive(response({a(8, 120, false)}), t0 + 3s);  // another address for its host
    EXPECT_EQ(instances(), std::vector<std::string>{"kavra@camhost"});
    state.receive(response({ptr(0)}), t0 + 4s);
    state.expire(t0 + 5s);
    EXPECT_EQ(instances(), std::vector<std::string>{"kavra@camhost gone"});
}

// The addresses go through the browser's rule with the interface they were heard on, and
// a link-local one is reached through that interface.
TEST(BrowseState, UsesOnlyTheAddressesTheRuleAllows) {
    BrowseState state(service, t0);
    state.setAddressCheck([](const boost::asio::ip::address& address, std::uint16_t port, unsigned interfaceIndex) {
        return port == 8554 && interfaceIndex == 3 && address != make_address("10.0.0.9");
    });
    const DnsRecord linkLocal{host, typeAaaa, classIn, 120,
                              RawData{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}}};
    state.receive(response({ptr(), srv(), txt(), a(9)}), t0, 3);
    EXPECT_TRUE(state.cameras().empty());
    state.receive(response({linkLocal}), t0 + 1s, 3);
    ASSERT_EQ(state.cameras().size(), 1u);
    ASSERT_EQ(state.cameras()[0].addresses.size(), 1u);
    EXPECT_EQ(state.cameras()[0].addresses[0].to_v6().scope_id(), 3u);
    EXPECT_TRUE(state.cameras()[0].addresses[0].to_v6().is_link_local());
}


// A camera that cannot be reached is asked for with no known answer, so that it answers
// even with its records fresh; unanswered, it goes at the deadline; answered, it stays
// for its whole TTL.
TEST(BrowseState, ACameraInDoubtStaysOnlyIfItAnswers) {
    for (const bool answers : {false, true}) {
        SCOPED_TRACE(answers ? "answers" : "silent");
        BrowseState state(service, t0);
        ASSERT_TRUE(state.receive(response({ptr(), srv(), txt(), a(7)}), t0));
        const DnsMessage query = state.reconfirm("kavra@camhost", t0 + 5s);
        ASSERT_EQ(query.questions.size(), 1u);
        EXPECT_EQ(nameText(query.questions[0].name), "kavra@camhost._kavra._tcp.local.");
        EXPECT_EQ(query.questions[0].type, typeSrv);
        EXPECT_TRUE(query.answers.empty()) << "no known answer to silence it";
        EXPECT_LE(state.nextEvent(), t0 + 5s);

        if (answers) state.receive(response({srv()}), t0 + 1s);
        state.expire(t0 + 5s);
        EXPECT_EQ(state.cameras().size(), answers ? 1u : 0u);
    }
}

}  // namespace
}  // namespace kavra::view
