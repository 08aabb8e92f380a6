// Which questions the responder answers, with which records, to whom and with which
// header, including the rules that keep it from reflecting or flooding.
#include "zeroconf/mdns/query_answering.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kavra::mdns {
namespace {

using namespace std::chrono_literals;

// The host is spelled CamHost, but the instance label holds camhost in lower case. The name
// constants below have to follow this spelling, because questions in other letter case are
// expected to go unanswered.
ServiceDescription camera() {
    return {"kavra@camhost", "_kavra._tcp", "local", 12345, "CamHost", "10.77.0.1", {"host=CamHost"}};
}

// Built on the first call and shared from then on, so expected sets and replies come from the same
// records. Tests that need a changed record edit a copy.
const ServiceRecords& records() {
    static const ServiceRecords r = *buildServiceRecords(camera(), asio::ip::make_address("10.77.0.1"));
    return r;
}

const DnsName serviceName{"_kavra", "_tcp", "local"};
const DnsName instanceName{"kavra@camhost", "_kavra", "_tcp", "local"};
const DnsName enumerationName{"_services", "_dns-sd", "_udp", "local"};
const DnsName hostName{"CamHost", "local"};

// In a question the top bit of the class asks for a unicast reply; in a record the same bit means
// cache-flush.
constexpr std::uint16_t qu = classIn | classTopBit;
constexpr std::uint16_t typeAny = 255;
// Multicast replies must carry this index back, and the rate limit test uses the next number as a
// second interface.
constexpr unsigned arrivalInterface = 2;

// Port 5353 marks a full mDNS querier and another nonzero port a legacy one, so the port alone
// changes the expected reply.
Arrival from(const char* address, std::uint16_t port, bool onLink = true) {
    return {{asio::ip::make_address(address), port}, arrivalInterface, onLink};
}

// The ID is nonzero so that a copied ID can be told from the 0 that multicast replies carry.
DnsMessage query(std::vector<DnsQuestion> questions) {
    DnsMessage m;
    m.id = 0x4242;
    m.questions = std::move(questions);
    return m;
}

// With a null address the port is not compared, but the ID still is. echoesQuestion also implies
// that the records come without the cache-flush bit.
struct ExpectedReply {
    AnswerSetKind kind;
    const char* address;  // the unicast destination; none for multicast
    std::uint16_t port;
    std::uint16_t id;
    bool echoesQuestion;
};

// Replies are compared in order, and an empty list demands silence.
struct AnsweringCase {
    const char* what;
    DnsMessage query;
    Arrival arrival;
    std::vector<ExpectedReply> replies;
};

DnsMessage withFlags(DnsMessage m, std::uint16_t flags) {
    m.flags = flags;
    return m;
}

// A probe lists the records it wants to claim in the authority section. Ours is used here, so even
// a claim on our own instance name draws no reply.
DnsMessage withAuthority(DnsMessage m) {
    m.authorities = {records().srv};
    return m;
}

// Source port and unicast bit together pick the form of a reply. From 5353 without the bit it is
// multicast with ID 0; from 5353 with the bit it is unicast with ID 0x4242; from 40000 it is
// unicast with ID and question, whatever the bit says. Off-link queriers and source port 0 get
// nothing in any form.
std::vector<AnsweringCase> answeringCases() {
    const char* multicast = nullptr;
    return {
        {"browse by multicast", query({{serviceName, typePtr, classIn}}), from("10.77.0.2", 5353),
         {{AnswerSetKind::browse, multicast, 0, 0, false}}},
        {"unicast-response bit: unicast to the querier with its ID, no question",
         query({{serviceName, typePtr, qu}}), from("10.77.0.2", 5353),
         {{AnswerSetKind::browse, "10.77.0.2", 5353, 0x4242, false}}},
        {"enumeration then instance: two replies in that order",
         query({{enumerationName, typePtr, classIn}, {instanceName, typeSrv, classIn}}),
         from("10.77.0.2", 5353),
         {{AnswerSetKind::enumeration, multicast, 0, 0, false}, {AnswerSetKind::lookup, multicast, 0, 0, false}}},
        {"any type for the service name gets the browse set", query({{serviceName, typeA, classIn}}),
         from("10.77.0.2", 5353), {{AnswerSetKind::browse, multicast, 0, 0, false}}},
        {"instance name with a capital letter", query({{{"Kavra@camhost", "_kavra", "_tcp", "local"}, typePtr, qu}}),
         from("10.77.0.2", 5353), {}},
        {"service name in other letter case", query({{{"_kavra", "_tcp", "LOCAL"}, typePtr, qu}}),
         from("10.77.0.2", 5353), {}},
        {"host name alone", query({{hostName, typeA, qu}}), from("10.77.0.2", 5353), {}},
        {"another service", query({{{"_http", "_tcp", "local"}, typePtr, qu}}), from("10.77.0.2", 5353), {}},
        {"legacy querier without the bit: unicast with ID and question",
         query({{serviceName, typePtr, classIn}}), from("10.77.0.2", 40000),
         {{AnswerSetKind::browse, "10.77.0.2", 40000, 0x4242, true}}},
        {"legacy querier with the bit: the same", query({{instanceName, typeAny, qu}}), from("10.77.0.2", 40000),
         {{AnswerSetKind::lookup, "10.77.0.2", 40000, 0x4242, true}}},
        {"off-link querier", query({{serviceName, typePtr, qu}}), from("10.88.0.2", 5353, false), {}},
        {"off-link legacy querier", query({{serviceName, typePtr, classIn}}), from("10.88.0.2", 40000, false), {}},
        {"source port 0", query({{serviceName, typePtr, qu}}), from("10.77.0.2", 0), {}},
        {"a response (QR set)", withFlags(query({{serviceName, typePtr, qu}}), flagResponse),
         from("10.77.0.2", 5353), {}},
        {"a probe (authority records)", withAuthority(query({{instanceName, typeAny, classIn}})),
         from("10.77.0.2", 5353), {}},
        {"IPv6 link-local querier: multicast on the arrival interface",
         query({{serviceName, typePtr, classIn}}), from("fe80::2", 5353),
         {{AnswerSetKind::browse, multicast, 0, 0, false}}},
        {"IPv6 link-local querier with the bit: unicast", query({{serviceName, typePtr, qu}}),
         from("fe80::2", 5353), {{AnswerSetKind::browse, "fe80::2", 5353, 0x4242, false}}},
    };
}

// GoogleTest finds this by argument-dependent lookup and prints the sentence for a failing case,
// whose test name holds only an index.
void PrintTo(const AnsweringCase& c, std::ostream* out) { *out << c.what; }

class Answering : public ::testing::TestWithParam<AnsweringCase> {};

TEST_P(Answering, RepliesAsExpected) {
    const auto& c = GetParam();
    // A fresh limiter for each case, so that an earlier multicast reply cannot silence this one.
    MulticastRateLimit limit;
    const auto replies = answerQuery(c.query, c.arrival, records(), limit, Clock::now());
    // Must stop the test on a mismatch, since the loop indexes both lists with the same i.
    ASSERT_EQ(replies.size(), c.replies.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const auto& got = replies[i];
        const auto& want = c.replies[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.multicast, want.address == nullptr);
        if (got.multicast) {
            EXPECT_EQ(got.interfaceIndex, arrivalInterface);
        } else {
            EXPECT_EQ(got.destination, asio::ip::udp::endpoint(asio::ip::make_address(want.address), want.port));
        }
        EXPECT_EQ(got.message.id, want.id);
        EXPECT_EQ(got.message.flags, flagResponse | flagAuthoritative);
        if (want.echoesQuestion) {
            ASSERT_EQ(got.message.questions.size(), 1u);
            // The reply index serves as question index, which holds because each legacy case asks
            // a single question.
            EXPECT_EQ(got.message.questions[0], c.query.questions[i]);
        } else {
            EXPECT_TRUE(got.message.questions.empty());
        }
        // A copy, because the legacy branch edits the classes and records() is shared by all
        // tests.
        AnswerSet set = records().set(want.kind);
        // A legacy querier would read the cache-flush bit as part of the class.
        if (want.echoesQuestion) {
            for (auto* section : {&set.answers, &set.additionals})
                for (auto& r : *section) r.rclass = classIn;
        }
        EXPECT_EQ(got.message.answers, set.answers);
        EXPECT_TRUE(got.message.authorities.empty());
        EXPECT_EQ(got.message.additionals, set.additionals);
    }
}

// The names come from the position in the list, so a case inserted in the middle renames those
// after it. The sentences themselves contain spaces and punctuation, which test names may not.
INSTANTIATE_TEST_SUITE_P(Queries, Answering, ::testing::ValuesIn(answeringCases()),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// The announcement goes through encoding and decoding, so answerQuery sees it as it would arrive
// from the network. It has the response flag and no question; a reply to it would mean the
// responder answers itself.
TEST(Answering, OwnAnnouncementLoopedBackIsIgnored) {
    DnsMessage announcement;
    announcement.flags = flagResponse | flagAuthoritative;
    announcement.answers = records().lookup.answers;
    announcement.additionals = records().lookup.additionals;
    const auto decoded = decodeMessage(*encodeMessage(announcement, Compression::on));
    ASSERT_TRUE(decoded.message);
    MulticastRateLimit limit;
    EXPECT_TRUE(answerQuery(*decoded.message, from("10.77.0.1", 5353), records(), limit, Clock::now()).empty());
}

DnsRecord known(DnsRecord r, std::uint32_t ttl) {
    r.ttl = ttl;
    return r;
}

// knownAnswers go into the answer section of the query, where a querier lists what it already has
// cached.
struct KnownAnswerCase {
    const char* what;
    DnsName question;
    std::vector<DnsRecord> knownAnswers;
    std::optional<std::size_t> answersLeft;  // none: no reply at all
};

// A known answer counts while it has at least half of our TTL left. With ours at 3200, a TTL of
// 1600 doubles to 3200 and suppresses the record, while 1599 gives 3198 and the record is sent
// again.
TEST(KnownAnswers, LeaveOutOnlyWhatTheQuerierHolds) {
    const DnsRecord ourPtr = records().browse.answers.at(0);
    // Same name, type and class as our PTR; only the data differs, so a match on the name alone
    // would wrongly suppress ours.
    DnsRecord otherCamera = ourPtr;
    otherCamera.data = PtrData{{"kavra@othercam", "_kavra", "_tcp", "local"}};
    // Letter case is ignored here, unlike in the names of questions.
    DnsRecord ptrInOtherCase = ourPtr;
    ptrInOtherCase.name = {"_KAVRA", "_tcp", "local"};
    DnsRecord srvWithFlush = records().lookup.answers.at(0);
    const KnownAnswerCase cases[] = {
        {"our PTR with full TTL: nothing left to say", serviceName, {known(ourPtr, 3200)}, std::nullopt},
        {"our PTR with exactly half its TTL", serviceName, {known(ourPtr, 1600)}, std::nullopt},
        {"our PTR below half its TTL: answered again", serviceName, {known(ourPtr, 1599)}, 1},
        {"another camera's PTR: ours is still news", serviceName, {known(otherCamera, 3200)}, 1},
        {"names in known answers match without regard to case", serviceName, {known(ptrInOtherCase, 3200)}, std::nullopt},
        {"lookup with the SRV known: the other three answers remain", instanceName,
         {known(srvWithFlush, 3200)}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // PTR is asked even for the instance name, since the name picks the record set and the
        // type does not narrow it.
        auto q = query({{c.question, typePtr, classIn}});
        q.answers = c.knownAnswers;
        // With a new limiter in each row, a missing reply can only come from the known answers and
        // not from the one-second limit.
        MulticastRateLimit limit;
        const auto replies = answerQuery(q, from("10.77.0.2", 5353), records(), limit, Clock::now());
        // When every answer is known, no reply is sent at all, not even one with additionals
        // alone.
        if (!c.answersLeft) {
            EXPECT_TRUE(replies.empty());
            continue;
        }
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].message.answers.size(), *c.answersLeft);
        for (const auto& r : replies[0].message.answers)
            for (const auto& k : c.knownAnswers) EXPECT_FALSE(r.type == k.type && r.data == k.data && k.ttl * 2 >= r.ttl);
    }
}

// Time is passed in, so nothing sleeps. The calls share one limiter and their order matters: each
// expectation depends on the replies counted before it.
TEST(RateLimit, OneMulticastReplyPerSetInterfaceAndSecond) {
    MulticastRateLimit limit;
    const auto t0 = Clock::now();
    const auto browse = query({{serviceName, typePtr, classIn}});
    const auto lookup = query({{instanceName, typePtr, classIn}});
    auto count = [&](const DnsMessage& q, Arrival a, Clock::time_point t) {
        return answerQuery(q, a, records(), limit, t).size();
    };
    EXPECT_EQ(count(browse, from("10.77.0.2", 5353), t0), 1u);
    EXPECT_EQ(count(browse, from("10.77.0.3", 5353), t0 + 500ms), 0u) << "same set, same interface";
    EXPECT_EQ(count(lookup, from("10.77.0.3", 5353), t0 + 500ms), 1u) << "another set";
    Arrival otherInterface = from("10.77.0.2", 5353);
    otherInterface.interfaceIndex = arrivalInterface + 1;
    EXPECT_EQ(count(browse, otherInterface, t0 + 500ms), 1u) << "another interface";
    // The address family is not part of the key, so an IPv4 reply also holds back the one to an
    // IPv6 querier.
    EXPECT_EQ(count(browse, from("fe80::2", 5353), t0 + 500ms), 0u) << "same interface, other family";
    EXPECT_EQ(count(query({{serviceName, typePtr, qu}}), from("10.77.0.2", 5353), t0 + 600ms), 1u)
        << "unicast replies are not limited";
    EXPECT_EQ(count(browse, from("10.77.0.2", 40000), t0 + 700ms), 1u) << "legacy unicast is not limited";
    EXPECT_EQ(count(browse, from("10.77.0.2", 5353), t0 + 999ms), 0u);
    // The second runs from the reply at t0. Neither the refused queries nor the unicast replies in
    // between may restart it, or this one would be refused too.
    EXPECT_EQ(count(browse, from("10.77.0.2", 5353), t0 + 1000ms), 1u);
}

// Of 300 queries, 10 ms apart, those at 0, 1000 and 2000 ms are answered. If refused queries
// extended the wait, only the first would be.
TEST(RateLimit, AFloodOfQueriesGivesOneMulticastReplyPerSecond) {
    MulticastRateLimit limit;
    const auto t0 = Clock::now();
    std::size_t sent = 0;
    for (int ms = 0; ms < 3000; ms += 10)
        sent += answerQuery(query({{serviceName, typePtr, classIn}}), from("10.77.0.2", 5353), records(), limit,
                            t0 + std::chrono::milliseconds(ms)).size();
    EXPECT_EQ(sent, 3u);
}

}  // namespace
}  // namespace kavra::mdns
