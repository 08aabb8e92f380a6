// Which questions the responder answers, with which records, to whom and with which
// header, including the rules that keep it from reflecting or flooding.
#include "shared/zeroconf/mdns/query_answering.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kavra::mdns {
namespace {

using namespace std::chrono_literals;

ServiceDescription camera() {
    // The instance name and the host name differ in letter case on purpose of the data:
    // kavra@camhost is served by CamHost, and the expected records keep each spelling.
    return {"kavra@camhost", "_kavra._tcp", "local", 12345, "CamHost", {"host=CamHost"}};
}

// Built once and shared, so tests may hold references into it. It is given one IPv4 address and no
// IPv6 one, which is why the cases below expect an AAAA question to get the hostAbsent set.
const ServiceRecords& records() {
    static const ServiceRecords r = *buildServiceRecords(camera(), {boost::asio::ip::make_address("10.77.0.1")});
    return r;
}

const DnsName serviceName{"_kavra", "_tcp", "local"};
const DnsName instanceName{"kavra@camhost", "_kavra", "_tcp", "local"};
const DnsName enumerationName{"_services", "_dns-sd", "_udp", "local"};
const DnsName hostName{"CamHost", "local"};

// In a question the top bit of the class asks for a unicast reply. In a record the same bit means
// cache flush, which is why forLegacy resets the class.
constexpr std::uint16_t qu = classIn | classTopBit;
constexpr unsigned arrivalInterface = 2;

Arrival from(const char* address, std::uint16_t port, bool onLink = true) {
    return {{boost::asio::ip::make_address(address), port}, arrivalInterface, onLink};
}

DnsMessage query(std::vector<DnsQuestion> questions) {
    DnsMessage m;
    // Not zero, so that a reply that copies the ID (unicast) can be told from one that does not
    // (multicast, where 0 is expected).
    m.id = 0x4242;
    m.questions = std::move(questions);
    return m;
}

// What a reply must look like, apart from its records, which the test takes from the set named by
// kind. For multicast the port is not compared, but the ID still is.
struct ExpectedReply {
    AnswerSetKind kind;
    const char* address;  // the unicast destination; none for multicast
    std::uint16_t port;
    std::uint16_t id;
    bool legacy;  // echoes the question, plain class IN, TTLs of at most 10 s
};

struct AnsweringCase {
    const char* what;
    DnsMessage query;
    Arrival arrival;
    // Empty means that the query must get no reply.
    std::optional<ExpectedReply> reply;
};

DnsMessage withFlags(DnsMessage m, std::uint16_t flags) {
    // Replaces the flags instead of adding to them.
    m.flags = flags;
    return m;
}

// A host that probes for a name puts the records it proposes in the authority section, so one
// record there is enough to turn a query into a probe.
DnsMessage withAuthority(DnsMessage m) {
    m.authorities = {records().srv};
    return m;
}

// The source port and the class decide the form of the reply. From port 5353, classIn gives
// multicast with ID 0 and qu gives unicast with ID 0x4242. From any other port, here 40000, the
// querier is a simple resolver and gets a legacy unicast reply with or without the bit. The name
// asked for picks the record set; the type matters for the host name, where A and ANY get the
// address and the other types tried get the NSEC.
std::vector<AnsweringCase> answeringCases() {
    const char* multicast = nullptr;
    const DnsName instanceInCapitals{"Kavra@CamHost", "_KAVRA", "_TCP", "Local"};
    return {
        {"browse by multicast", query({{serviceName, typePtr, classIn}}), from("10.77.0.2", 5353),
         ExpectedReply{AnswerSetKind::browse, multicast, 0, 0, false}},
        {"unicast-response bit: unicast to the querier with its ID, no question",
         query({{serviceName, typePtr, qu}}), from("10.77.0.2", 5353),
         ExpectedReply{AnswerSetKind::browse, "10.77.0.2", 5353, 0x4242, false}},
        {"any type for the service name gets the browse set", query({{serviceName, typeA, classIn}}),
         from("10.77.0.2", 5353), ExpectedReply{AnswerSetKind::browse, multicast, 0, 0, false}},
        {"instance name in other letter case", query({{instanceInCapitals, typeSrv, qu}}), from("10.77.0.2", 5353),
         ExpectedReply{AnswerSetKind::lookup, "10.77.0.2", 5353, 0x4242, false}},
        {"service name in other letter case", query({{{"_KAVRA", "_tcp", "LOCAL"}, typePtr, classIn}}),
         from("10.77.0.2", 5353), ExpectedReply{AnswerSetKind::browse, multicast, 0, 0, false}},
        {"the SRV target's address", query({{hostName, typeA, qu}}), from("10.77.0.2", 5353),
         ExpectedReply{AnswerSetKind::host, "10.77.0.2", 5353, 0x4242, false}},
        {"the SRV target in lower case, any type", query({{{"camhost", "local"}, typeAny, classIn}}),
         from("10.77.0.2", 5353), ExpectedReply{AnswerSetKind::host, multicast, 0, 0, false}},
        {"the SRV target from a simple resolver", query({{{"camhost", "local"}, typeA, classIn}}),
         from("10.77.0.2", 40000), ExpectedReply{AnswerSetKind::host, "10.77.0.2", 40000, 0x4242, true}},
        {"AAAA of a host that publishes IPv4 here: its NSEC says there is none",
         query({{hostName, typeAaaa, qu}}), from("10.77.0.2", 5353),
         ExpectedReply{AnswerSetKind::hostAbsent, "10.77.0.2", 5353, 0x4242, false}},
        {"AAAA by multicast: the NSEC by multicast", query({{hostName, typeAaaa, classIn}}), from("10.77.0.2", 5353),
         ExpectedReply{AnswerSetKind::hostAbsent, multicast, 0, 0, false}},
        {"another record type of the host name: the NSEC", query({{hostName, typeTxt, qu}}),
         from("10.77.0.2", 5353), ExpectedReply{AnswerSetKind::hostAbsent, "10.77.0.2", 5353, 0x4242, false}},
        {"AAAA from a simple resolver: the NSEC", query({{hostName, typeAaaa, classIn}}), from("10.77.0.2", 40000),
         ExpectedReply{AnswerSetKind::hostAbsent, "10.77.0.2", 40000, 0x4242, true}},
        {"another service", query({{{"_http", "_tcp", "local"}, typePtr, qu}}), from("10.77.0.2", 5353), {}},
        {"legacy querier without the bit: unicast with ID and question",
         query({{serviceName, typePtr, classIn}}), from("10.77.0.2", 40000),
         ExpectedReply{AnswerSetKind::browse, "10.77.0.2", 40000, 0x4242, true}},
        {"legacy querier with the bit: the same", query({{instanceName, typeAny, qu}}), from("10.77.0.2", 40000),
         ExpectedReply{AnswerSetKind::lookup, "10.77.0.2", 40000, 0x4242, true}},
        {"off-link querier", query({{serviceName, typePtr, qu}}), from("10.88.0.2", 5353, false), {}},
        {"off-link legacy querier", query({{serviceName, typePtr, classIn}}), from("10.88.0.2", 40000, false), {}},
        {"source port 0", query({{serviceName, typePtr, qu}}), from("10.77.0.2", 0), {}},
        {"a response (QR set)", withFlags(query({{serviceName, typePtr, qu}}), flagResponse),
         from("10.77.0.2", 5353), {}},
        {"a probe (authority records)", withAuthority(query({{instanceName, typeAny, classIn}})),
         from("10.77.0.2", 5353), {}},
        {"IPv6 link-local querier: multicast on the arrival interface",
         query({{serviceName, typePtr, classIn}}), from("fe80::2", 5353),
         ExpectedReply{AnswerSetKind::browse, multicast, 0, 0, false}},
        {"IPv6 link-local querier with the bit: unicast", query({{serviceName, typePtr, qu}}),
         from("fe80::2", 5353), ExpectedReply{AnswerSetKind::browse, "fe80::2", 5353, 0x4242, false}},
    };
}

// GoogleTest finds this by argument lookup and uses it to name the case in a failure; without it
// the parameter would be printed as raw bytes.
void PrintTo(const AnsweringCase& c, std::ostream* out) { *out << c.what; }

// What a simple resolver is sent: plain class IN, and no TTL over 10 seconds.
std::vector<DnsRecord> forLegacy(std::vector<DnsRecord> records) {
    // The vector came in by value, so the shared records stay as they are. Setting the class drops
    // the cache-flush bit, and the TTL is only ever lowered: 3200 becomes 10, while 5 would stay
    // 5.
    for (auto& r : records) {
        r.rclass = classIn;
        r.ttl = std::min<std::uint32_t>(r.ttl, 10);
    }
    return records;
}

class Answering : public ::testing::TestWithParam<AnsweringCase> {};

TEST_P(Answering, RepliesAsExpected) {
    const auto& c = GetParam();
    // New limits for each case, so that no reply is held back because of an earlier one.
    ReplyLimits limits;
    const auto got = answerQuery(c.query, c.arrival, records(), limits, Clock::now());
    // Has to be an ASSERT: the lines below dereference both optionals, and the return only covers
    // the case where both are empty.
    ASSERT_EQ(got.has_value(), c.reply.has_value());
    if (!got) return;
    const auto& want = *c.reply;
    EXPECT_EQ(got->multicast, want.address == nullptr);
    if (got->multicast) {
        // A multicast reply has no single receiver to check, so what counts is that it leaves by
        // the interface the query came in on.
        EXPECT_EQ(got->interfaceIndex, arrivalInterface);
    } else {
        EXPECT_EQ(got->destination, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(want.address), want.port));
    }
    EXPECT_EQ(got->message.id, want.id);
    EXPECT_EQ(got->message.flags, flagResponse | flagAuthoritative);
    if (want.legacy) {
        EXPECT_EQ(got->message.questions, c.query.questions);
    } else {
        EXPECT_TRUE(got->message.questions.empty());
    }
    AnswerSet set = records().set(want.kind);
    // Both sections are converted, since a simple resolver would misread the cache-flush bit in an
    // additional record just as in an answer.
    if (want.legacy) set = {forLegacy(set.answers), forLegacy(set.additionals)};
    EXPECT_EQ(got->message.answers, set.answers);
    EXPECT_TRUE(got->message.authorities.empty());
    EXPECT_EQ(got->message.additionals, set.additionals);
}

// Test names may hold only letters, digits and underscores, so the descriptions cannot serve as
// names and the index is used.
INSTANTIATE_TEST_SUITE_P(Queries, Answering, ::testing::ValuesIn(answeringCases()),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Answering, OwnAnnouncementLoopedBackIsIgnored) {
    DnsMessage announcement;
    announcement.flags = flagResponse | flagAuthoritative;
    announcement.answers = records().lookup.answers;
    announcement.additionals = records().lookup.additionals;
    // Sent through the encoder and decoder, so that answerQuery sees the message as it would come
    // back from the network. It has the QR flag set and no questions, and its source is the
    // camera's own address.
    const auto decoded = decodeMessage(*encodeMessage(announcement, Compression::on));
    ASSERT_TRUE(decoded.message);
    ReplyLimits limits;
    EXPECT_FALSE(answerQuery(*decoded.message, from("10.77.0.1", 5353), records(), limits, Clock::now()));
}

// Shortens a failure message to the record types, which is enough to see which record is missing,
// doubled or out of order.
std::vector<std::uint16_t> typesOf(const std::vector<DnsRecord>& records) {
    std::vector<std::uint16_t> types;
    for (const auto& r : records) types.push_back(r.type);
    return types;
}

// One query gets one datagram at most, however many questions it holds: each record
// once, answers before additionals, and no additional that is already an answer.
TEST(OneReplyPerQuery, ManyQuestionsAreAnsweredTogether) {
    const auto& lookup = records().lookup;
    const DnsRecord& enumerationPtr = records().enumeration.answers.at(0);
    struct Case {
        const char* what;
        DnsMessage query;
        Arrival arrival;
        bool multicast;
        std::vector<DnsRecord> answers;
        std::vector<DnsRecord> additionals;
        // 0 for queriers on port 5353; a simple resolver gets its question back once even if it
        // asked twice.
        std::size_t questionsEchoed;
    };
    // The indexes show which records the sets share. After the enumeration PTR, lookup.answers[3]
    // is left out as the same record; after the browse PTR, lookup.answers[2] is. In the second
    // case the first two browse additionals have become answers, so only additionals[2] remains.
    // In the third the host's address is an answer, and so it is additionals[2] that goes.
    const Case cases[] = {
        {"enumeration then instance", query({{enumerationName, typePtr, classIn}, {instanceName, typeSrv, classIn}}),
         from("10.77.0.2", 5353), true,
         {enumerationPtr, lookup.answers[0], lookup.answers[1], lookup.answers[2]}, lookup.additionals, 0},
        {"browse then lookup: the SRV is an answer, not also an additional",
         query({{serviceName, typePtr, classIn}, {instanceName, typeSrv, classIn}}), from("10.77.0.2", 5353), true,
         {records().browse.answers[0], lookup.answers[0], lookup.answers[1], lookup.answers[3]},
         {records().browse.additionals[2]}, 0},
        {"a multicast question takes the unicast one along",
         query({{serviceName, typePtr, classIn}, {hostName, typeA, qu}}), from("10.77.0.2", 5353), true,
         {records().browse.answers[0], records().host.answers[0]},
         {records().browse.additionals[0], records().browse.additionals[1]}, 0},
        {"the same question twice from a simple resolver", query({{hostName, typeA, classIn}, {hostName, typeA, classIn}}),
         from("10.77.0.2", 40000), false, forLegacy(records().host.answers), {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReplyLimits limits;
        const auto reply = answerQuery(c.query, c.arrival, records(), limits, Clock::now());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->multicast, c.multicast);
        EXPECT_EQ(reply->message.answers, c.answers) << ::testing::PrintToString(typesOf(reply->message.answers));
        EXPECT_EQ(reply->message.additionals, c.additionals)
            << ::testing::PrintToString(typesOf(reply->message.additionals));
        EXPECT_EQ(reply->message.questions.size(), c.questionsEchoed);
    }
}

// A simple resolver's query repeating one question 1,400 times once drew 1,400 replies.
TEST(OneReplyPerQuery, ARepeatedQuestionIsNotAmplified) {
    DnsMessage flood = query(std::vector<DnsQuestion>(1400, {serviceName, typePtr, classIn}));
    // Only its presence is checked further down, which shows that a query of 1,400 questions can
    // be encoded at all.
    const auto queryBytes = encodeMessage(flood, Compression::on);
    ReplyLimits limits;
    const auto reply = answerQuery(flood, from("10.77.0.2", 40000), records(), limits, Clock::now());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->message.questions.size(), 1u);
    // One answer and three additionals are the browse set, just as for a single question.
    EXPECT_EQ(reply->message.answers.size(), 1u);
    EXPECT_EQ(reply->message.additionals.size(), 3u);
    const auto replyBytes = encodeMessage(reply->message, Compression::on);
    ASSERT_TRUE(queryBytes && replyBytes);
    EXPECT_LT(replyBytes->size(), 200u);
}

TEST(UnicastLimit, AHandfulOfRepliesPerSourceAndSecond) {
    // One object for the whole test: the counts it carries from call to call are what is being
    // tested. Times are passed in, so nothing has to sleep.
    ReplyLimits limits;
    const auto t0 = Clock::now();
    const auto legacy = query({{serviceName, typePtr, classIn}});
    auto answered = [&](const char* source, std::uint16_t port, Clock::time_point t) {
        return answerQuery(legacy, from(source, port), records(), limits, t).has_value();
    };
    for (unsigned i = 0; i < unicastRepliesPerWindow; ++i)
        EXPECT_TRUE(answered("10.77.0.2", 40000, t0 + std::chrono::milliseconds(i))) << i;
    EXPECT_FALSE(answered("10.77.0.2", 40000, t0 + 100ms)) << "one more within the second";
    // Replies are counted by address without the port, or a sender could get a new allowance with
    // each port it uses.
    EXPECT_FALSE(answered("10.77.0.2", 40001, t0 + 200ms)) << "another port of the same source";
    EXPECT_TRUE(answered("10.77.0.3", 40000, t0 + 300ms)) << "another source";
    EXPECT_TRUE(answered("10.77.0.2", 40000, t0 + 1000ms)) << "the next second";
    const auto qu_browse = query({{serviceName, typePtr, qu}});
    // Starts at 1 because the reply at 1000 ms was the first of the new window. The loop uses up
    // the rest, and the query at 1002 ms is one too many.
    for (unsigned i = 1; i < unicastRepliesPerWindow; ++i)
        EXPECT_TRUE(answerQuery(qu_browse, from("10.77.0.2", 5353), records(), limits, t0 + 1001ms));
    EXPECT_FALSE(answerQuery(qu_browse, from("10.77.0.2", 5353), records(), limits, t0 + 1002ms))
        << "replies asked for with the unicast-response bit count too";
}

TEST(UnicastLimit, TheTableOfSourcesStaysBounded) {
    ReplyLimits limits;
    const auto t0 = Clock::now();
    const auto legacy = query({{serviceName, typePtr, classIn}});
    auto answered = [&](std::uint32_t host, Clock::time_point t) {
        const Arrival a{{boost::asio::ip::address_v4(0x0A000000u + host), 40000}, arrivalInterface, true};
        return answerQuery(legacy, a, records(), limits, t).has_value();
    };
    for (std::uint32_t host = 1; host <= unicastSourcesTracked; ++host) ASSERT_TRUE(answered(host, t0));
    // The table is full of sources whose second is still running, so a new source goes without a
    // reply instead of making the table grow. At 1000 ms those entries have run out and there is
    // room again.
    EXPECT_FALSE(answered(unicastSourcesTracked + 1, t0 + 500ms));
    EXPECT_TRUE(answered(unicastSourcesTracked + 1, t0 + 1000ms));
    EXPECT_LE(limits.unicastBySource.size(), unicastSourcesTracked);
}

DnsRecord known(DnsRecord r, std::uint32_t ttl) {
    r.ttl = ttl;
    return r;
}

struct KnownAnswerCase {
    const char* what;
    DnsName question;
    std::vector<DnsRecord> knownAnswers;
    std::optional<std::size_t> answersLeft;  // none: no reply at all
};

TEST(KnownAnswers, LeaveOutOnlyWhatTheQuerierHolds) {
    const DnsRecord ourPtr = records().browse.answers.at(0);
    // Same name, type and class as our PTR but other data, so it must not count as ours.
    DnsRecord otherCamera = ourPtr;
    otherCamera.data = PtrData{{"kavra@othercam", "_kavra", "_tcp", "local"}};
    DnsRecord ptrInOtherCase = ourPtr;
    ptrInOtherCase.name = {"_KAVRA", "_tcp", "local"};
    DnsRecord srvWithFlush = records().lookup.answers.at(0);
    // Our PTR has a TTL of 3200. A known answer suppresses it if twice its TTL reaches that: 1600
    // gives 3200 and does, 1599 gives 3198 and does not.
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
        // PTR is asked even of the instance name. That still selects the lookup set with its four
        // answers, of which three remain once the SRV is known.
        auto q = query({{c.question, typePtr, classIn}});
        q.answers = c.knownAnswers;
        ReplyLimits limits;
        const auto reply = answerQuery(q, from("10.77.0.2", 5353), records(), limits, Clock::now());
        if (!c.answersLeft) {
            EXPECT_FALSE(reply);
            continue;
        }
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->message.answers.size(), *c.answersLeft);
        // The TTL condition is needed for the row with 1599, where the reply rightly repeats a
        // record that the querier lists.
        for (const auto& r : reply->message.answers)
            for (const auto& k : c.knownAnswers) EXPECT_FALSE(r.type == k.type && r.data == k.data && k.ttl * 2 >= r.ttl);
    }
}

TEST(RateLimit, OneMulticastReplyPerSetInterfaceAndSecond) {
    // Shared by all the steps, which therefore depend on their order: the reply at t0 opens the
    // second that the later browse queries run into.
    ReplyLimits limit;
    const auto t0 = Clock::now();
    const auto browse = query({{serviceName, typePtr, classIn}});
    const auto lookup = query({{instanceName, typePtr, classIn}});
    auto count = [&](const DnsMessage& q, Arrival a, Clock::time_point t) {
        return answerQuery(q, a, records(), limit, t) ? 1u : 0u;
    };
    EXPECT_EQ(count(browse, from("10.77.0.2", 5353), t0), 1u);
    EXPECT_EQ(count(browse, from("10.77.0.3", 5353), t0 + 500ms), 0u) << "same set, same interface";
    EXPECT_EQ(count(lookup, from("10.77.0.3", 5353), t0 + 500ms), 1u) << "another set";
    Arrival otherInterface = from("10.77.0.2", 5353);
    otherInterface.interfaceIndex = arrivalInterface + 1;
    EXPECT_EQ(count(browse, otherInterface, t0 + 500ms), 1u) << "another interface";
    // The limit goes by interface and not by address family, so a query over IPv6 falls into the
    // second opened over IPv4.
    EXPECT_EQ(count(browse, from("fe80::2", 5353), t0 + 500ms), 0u) << "same interface, other family";
    EXPECT_EQ(count(query({{serviceName, typePtr, qu}}), from("10.77.0.2", 5353), t0 + 600ms), 1u)
        << "unicast replies are not limited";
    EXPECT_EQ(count(browse, from("10.77.0.2", 40000), t0 + 700ms), 1u) << "legacy unicast is not limited";
    EXPECT_EQ(count(browse, from("10.77.0.2", 5353), t0 + 999ms), 0u);
    // Exactly one second after the reply at t0. The browse queries refused in between did not push
    // this moment back.
    EXPECT_EQ(count(browse, from("10.77.0.2", 5353), t0 + 1000ms), 1u);
}

TEST(RateLimit, AFloodOfQueriesGivesOneMulticastReplyPerSecond) {
    ReplyLimits limit;
    const auto t0 = Clock::now();
    std::size_t sent = 0;
    // 300 queries, 10 ms apart, from 0 to 2990 ms. Replies are due at 0, 1000 and 2000 ms, and the
    // next would come at 3000.
    for (int ms = 0; ms < 3000; ms += 10)
        sent += answerQuery(query({{serviceName, typePtr, classIn}}), from("10.77.0.2", 5353), records(), limit,
                            t0 + std::chrono::milliseconds(ms)) ? 1u : 0u;
    EXPECT_EQ(sent, 3u);
}

}  // namespace
}  // namespace kavra::mdns
