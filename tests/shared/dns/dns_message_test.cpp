// The DNS codec: every malformed packet is refused for the right reason, and well-formed
// messages survive a round trip with and without compression.
#include "shared/dns/dns_message.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavra::mdns {

// Failures name the reason rather than its number.
void PrintTo(DecodeError error, std::ostream* out) { *out << decodeErrorText(error); }

namespace {

using Bytes = std::vector<std::uint8_t>;

struct MalformedCase {
    const char* what;
    Bytes bytes;
    DecodeError error;
};

Bytes label63(char c) {
    Bytes b{63};
    b.insert(b.end(), 63, std::uint8_t(c));
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes oneQuestionHeader = {
    0x12, 0x34,  // id
    0x00, 0x00,  // flags
    0x00, 0x01,  // question count
    0x00, 0x00,  // answer count
    0x00, 0x00,  // authority count
    0x00, 0x00,  // additional count
};
const Bytes oneAnswerHeader = {
    0x00, 0x00, 0x84, 0x00,  // id, flags: response, authoritative
    0x00, 0x00,              // question count
    0x00, 0x01,              // answer count
    0x00, 0x00, 0x00, 0x00,  // authority, additional counts
};
const Bytes typeClass = {0x00, 0x0C, 0x00, 0x01};  // PTR, IN

std::vector<MalformedCase> malformedCases() {
    using enum DecodeError;
    return {
        {"empty datagram", {}, shortHeader},
        {"header cut at 11 bytes", {0x12, 0x34, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, shortHeader},
        {"question count larger than the data", oneQuestionHeader, namePastEnd},
        {"all counts at their maximum over an empty body",
         {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, namePastEnd},
        {"name without its root label", concat({oneQuestionHeader, {
             0x01, 'a',    // label "a" -- and then the data ends
         }}), namePastEnd},
        {"label longer than the rest of the packet", concat({oneQuestionHeader, {
             0x05, 'a', 'b',  // label length 5 -- only 2 bytes follow
         }}), labelPastEnd},
        {"label length 64", concat({oneQuestionHeader, {
             0x40, 'a',  // 0x40 -- over 63, the extended label type
         }}), badLabelType},
        {"reserved label type 0x80", concat({oneQuestionHeader, {
             0x80, 0x00,  // top bits 10 -- reserved
         }}), badLabelType},
        {"pointer cut after its first byte", concat({oneQuestionHeader, {
             0xC0,  // pointer -- its offset byte is missing
         }}), pointerPastEnd},
        {"pointer to itself", concat({oneQuestionHeader, {
             0xC0, 0x0C,  // pointer to offset 12 -- its own position
         }, typeClass}), pointerNotBackwards},
        {"forward pointer", concat({oneQuestionHeader, {
             0xC0, 0x0E,  // pointer to offset 14 -- after itself
             0x00,
         }, typeClass}), pointerNotBackwards},
        {"pointer past the end of the packet", concat({oneQuestionHeader, {
             0xFF, 0xFF,  // pointer to offset 16383 -- beyond the 18 bytes there are
         }, typeClass}), pointerNotBackwards},
        {"pointer into its own name, a loop", concat({{
             0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 2 questions
             0x00,                    // question 1 at 12: the root
             0x00, 0x0C, 0x00, 0x01,  // PTR, IN
             0x01, 'x',               // question 2 at 17: label "x"
             0xC0, 0x11,              // pointer to 17 -- the start of this same name
         }, typeClass}), pointerNotBackwards},
        {"two pointers chasing each other", concat({{
             0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 2 questions
             0x01, 'a', 0xC0, 0x14,   // question 1 at 12: "a", pointer to 20 -- forward
             0x00, 0x0C, 0x00, 0x01,  // PTR, IN
             0xC0, 0x0C,              // question 2 at 20: pointer back to 12, which leads here again
         }, typeClass}), pointerNotBackwards},
        {"name of 5 labels of 63 bytes", concat({oneQuestionHeader, label63('a'), label63('b'),
             label63('c'), label63('d'), label63('e'), {0x00}, typeClass}), nameTooLong},
        {"name over 255 bytes only through a pointer", concat({{
             0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 2 questions
         }, label63('a'), label63('b'), label63('c'), {0x00},  // question 1 at 12: 193 bytes
            typeClass,
            label63('d'), {0xC0, 0x0C},  // question 2: 64 bytes, then pointer to 12 -- 257 in all
            typeClass}), nameTooLong},
        {"question without its class", concat({oneQuestionHeader, {
             0x00,        // root name
             0x00, 0x0C,  // type PTR -- the class is missing
         }}), questionPastEnd},
        {"record header cut short", concat({oneAnswerHeader, {
             0x00,                    // root name
             0x00, 0x01, 0x00, 0x01,  // A, IN
             0x00, 0x00,              // ttl -- only half of it, and no data length
         }}), recordHeaderPastEnd},
        {"record data length past the end", concat({oneAnswerHeader, {
             0x00,                    // root name
             0x00, 0x01, 0x00, 0x01,  // A, IN
             0x00, 0x00, 0x00, 0x78,  // ttl 120
             0x00, 0x0A,              // data length 10 -- only 4 bytes follow
             10, 77, 0, 1,
         }}), recordDataPastEnd},
        {"answer count larger than the records", concat({{
             0x00, 0x00, 0x84, 0x00, 0x00, 0x00,
             0x00, 0x05,              // answer count 5 -- one record follows
             0x00, 0x00, 0x00, 0x00,
             0x00,                    // root name
             0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x78,  // A, IN, ttl 120
             0x00, 0x04, 10, 77, 0, 1,  // data length 4, address
         }}), namePastEnd},
        {"PTR data longer than its name", concat({oneAnswerHeader, {
             0x00,                    // root name
             0x00, 0x0C, 0x00, 0x01,  // PTR, IN
             0x00, 0x00, 0x00, 0x78,  // ttl
             0x00, 0x04,              // data length 4 -- the name takes 3
             0x01, 'a', 0x00, 0xFF,
         }}), ptrLengthMismatch},
        {"PTR name running out of its data", concat({{
             0x00, 0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,  // 2 answers
             0x00,                    // root name
             0x00, 0x0C, 0x00, 0x01,  // PTR, IN
             0x00, 0x00, 0x00, 0x78,  // ttl
             0x00, 0x01,              // data length 1 -- the name takes 3, into the next record
             0x01, 'a', 0x00,
         }}), ptrLengthMismatch},
        {"SRV data shorter than priority, weight and port", concat({oneAnswerHeader, {
             0x00,                    // root name
             0x00, 0x21, 0x00, 0x01,  // SRV, IN
             0x00, 0x00, 0x00, 0x78,  // ttl
             0x00, 0x04,              // data length 4 -- under the 6 fixed bytes
             0x00, 0x00, 0x00, 0x00,
         }}), srvTooShort},
        {"SRV target past its data length", concat({oneAnswerHeader, {
             0x00,                    // root name
             0x00, 0x21, 0x00, 0x01,  // SRV, IN
             0x00, 0x00, 0x00, 0x78,  // ttl
             0x00, 0x07,              // data length 7 -- the target needs 3 more than the fixed 6
             0x00, 0x00, 0x00, 0x00, 0x30, 0x39,  // priority, weight, port
             0x01, 'a', 0x00,
         }}), srvLengthMismatch},
    };
}

class MalformedPacket : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedPacket, IsRefusedForItsReason) {
    const auto result = decodeMessage(GetParam().bytes);
    EXPECT_FALSE(result.message.has_value());
    EXPECT_EQ(result.error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Decoder, MalformedPacket, ::testing::ValuesIn(malformedCases()),
                         [](const auto& info) {
                             std::string name;
                             for (char c : std::string(info.param.what))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// Each reason's text ends the log line of a dropped datagram.
TEST(Decoder, GivesEachReasonItsLogText) {
    using enum DecodeError;
    const std::pair<DecodeError, std::string_view> texts[] = {
        {shortHeader, "message shorter than its 12-byte header"},
        {namePastEnd, "name runs past the end of the message"},
        {labelPastEnd, "label runs past the end of the message"},
        {badLabelType, "label length over 63 or of an unknown label type"},
        {pointerPastEnd, "compression pointer runs past the end of the message"},
        {pointerNotBackwards, "compression pointer does not point backwards"},
        {nameTooLong, "name longer than 255 bytes"},
        {questionPastEnd, "question runs past the end of the message"},
        {recordHeaderPastEnd, "record header runs past the end of the message"},
        {recordDataPastEnd, "record data runs past the end of the message"},
        {ptrLengthMismatch, "PTR data length does not match its name"},
        {srvTooShort, "SRV data shorter than its fixed fields"},
        {srvLengthMismatch, "SRV data length does not match its target"},
    };
    for (const auto& [error, text] : texts) EXPECT_EQ(decodeErrorText(error), text);
}

TEST(Decoder, FollowsABackwardChainOfPointers) {
    const Bytes packet = {
        0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 3 questions
        0x01, 'a', 0x05, 'l', 'o', 'c', 'a', 'l', 0x00,  // question 1 at 12: a.local.
        0x00, 0x0C, 0x00, 0x01,
        0x01, 'b', 0xC0, 0x0E,  // question 2 at 25: b + pointer to "local" at 14
        0x00, 0x10, 0x80, 0x01,  // TXT, IN with the unicast-response bit
        0xC0, 0x19,              // question 3: pointer to question 2's name at 25
        0x00, 0xFF, 0x00, 0x01,
    };
    const auto result = decodeMessage(packet);
    ASSERT_TRUE(result.message) << decodeErrorText(result.error);
    const auto& q = result.message->questions;
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0].name, (DnsName{"a", "local"}));
    EXPECT_EQ(q[1].name, (DnsName{"b", "local"}));
    EXPECT_EQ(q[1].qclass, 0x8001);
    EXPECT_EQ(q[2].name, (DnsName{"b", "local"}));
    EXPECT_EQ(q[2].type, 0xFF);
}

TEST(Decoder, AcceptsANameOfExactly255Bytes) {
    Bytes label61{61};
    label61.insert(label61.end(), 61, std::uint8_t('z'));
    const auto packet = concat({oneQuestionHeader, label63('a'), label63('b'), label63('c'), label61,
                                {0x00}, typeClass});
    const auto result = decodeMessage(packet);
    ASSERT_TRUE(result.message) << decodeErrorText(result.error);
    EXPECT_EQ(result.message->questions.at(0).name.size(), 4u);
}

DnsMessage sampleMessage() {
    DnsMessage m;
    m.id = 0xBEEF;
    m.flags = flagResponse | flagAuthoritative;
    const DnsName service{"_kavra", "_tcp", "local"};
    const DnsName instance{"kavra@cam.host", "_kavra", "_tcp", "local"};  // a dot inside a label
    const DnsName host{"camhost", "local"};
    m.questions = {{instance, 255, 0x8001}};
    m.answers = {{service, typePtr, classIn, 3200, PtrData{instance}},
                 {instance, typeSrv, 0x8001, 3200, SrvData{0, 0, 12345, host}},
                 {instance, typeTxt, 0x8001, 3200, *txtData({"host=CamHost", ""})}};
    m.authorities = {{instance, typeTxt, classIn, 3200, *txtData({})}};
    m.additionals = {{host, typeA, 0x8001, 120, RawData{{10, 77, 0, 1}}},
                     {host, typeAaaa, 0x8001, 120, RawData{Bytes(16, 0xFE)}},
                     {{}, 41, 1232, 0, RawData{}}};  // an EDNS OPT record at the root
    return m;
}

TEST(Encoder, RoundTripsWithAndWithoutCompression) {
    const DnsMessage m = sampleMessage();
    const auto plain = encodeMessage(m, Compression::off);
    const auto compressed = encodeMessage(m, Compression::on);
    ASSERT_TRUE(plain && compressed);
    EXPECT_LT(compressed->size(), plain->size());
    for (const auto* bytes : {&*plain, &*compressed}) {
        const auto decoded = decodeMessage(*bytes);
        ASSERT_TRUE(decoded.message) << decodeErrorText(decoded.error);
        EXPECT_EQ(*decoded.message, m);
    }
}

TEST(Encoder, CompressesARepeatedNameToAPointerBack) {
    DnsMessage m;
    m.questions = {{{"a", "local"}, typePtr, classIn}, {{"b", "local"}, typePtr, classIn}};
    const auto bytes = encodeMessage(m, Compression::on);
    ASSERT_TRUE(bytes);
    const Bytes expected = {
        0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x01, 'a', 0x05, 'l', 'o', 'c', 'a', 'l', 0x00, 0x00, 0x0C, 0x00, 0x01,
        0x01, 'b', 0xC0, 0x0E, 0x00, 0x0C, 0x00, 0x01,  // "local" by pointer to offset 14
    };
    EXPECT_EQ(*bytes, expected);
}

TEST(Encoder, KeepsLetterCaseApartWhenCompressing) {
    DnsMessage m;
    m.questions = {{{"a", "local"}, typePtr, classIn}, {{"b", "LOCAL"}, typePtr, classIn}};
    const auto bytes = encodeMessage(m, Compression::on);
    ASSERT_TRUE(bytes);
    const auto decoded = decodeMessage(*bytes);
    ASSERT_TRUE(decoded.message);
    EXPECT_EQ(decoded.message->questions[1].name, (DnsName{"b", "LOCAL"}));
}

struct UnencodableCase {
    const char* what;
    DnsName name;
};

TEST(Encoder, RefusesNamesTheWireCannotCarry) {
    const UnencodableCase cases[] = {
        {"label of 64 bytes", {std::string(64, 'a'), "local"}},
        {"empty label inside a name", {"a", "", "local"}},
        {"name of 256 bytes", {std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'),
                               std::string(62, 'd')}},
    };
    for (const auto& c : cases) {
        DnsMessage m;
        m.questions = {{c.name, typePtr, classIn}};
        EXPECT_FALSE(encodeMessage(m, Compression::off)) << c.what;
        EXPECT_FALSE(encodeMessage(m, Compression::on)) << c.what;
    }
}

TEST(Encoder, TxtDataIsOneCharacterStringPerEntry) {
    EXPECT_EQ(txtData({"host=A", "x"})->bytes, (Bytes{6, 'h', 'o', 's', 't', '=', 'A', 1, 'x'}));
    EXPECT_EQ(txtData({})->bytes, (Bytes{0}));
    EXPECT_EQ(txtData({std::string(255, 'a')})->bytes.size(), 256u);
    EXPECT_FALSE(txtData({std::string(256, 'a')}));
}

}  // namespace
}  // namespace kavra::mdns

namespace kavra::mdns {
namespace {

// The fuzzer's seeds are real-world shapes (browse, probe, announcement, EDNS query):
// each must decode, and survive a round trip.
TEST(Decoder, DecodesEveryFuzzSeed) {
    const std::filesystem::path corpus = std::filesystem::path(KAVRA_SOURCE_DIR) / "tests/shared/dns/fuzz/corpus";
    int seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto decoded = decodeMessage(bytes);
        ASSERT_TRUE(decoded.message) << decodeErrorText(decoded.error);
        const auto again = decodeMessage(*encodeMessage(*decoded.message, Compression::on));
        ASSERT_TRUE(again.message);
        EXPECT_EQ(*again.message, *decoded.message);
        ++seeds;
    }
    EXPECT_GE(seeds, 5);
}


// What a responder's known answers and a querier's cache both compare records by.
TEST(SameRecord, IgnoresTtlFlushBitAndNameCaseButNotData) {
    const DnsName instance{"kavra@camhost", "_kavra", "_tcp", "local"};
    const DnsRecord srv{instance, typeSrv, classIn | classTopBit, 120, SrvData{0, 0, 12345, {"CamHost", "local"}}};
    const auto with = [&srv](auto change) {
        DnsRecord r = srv;
        change(r);
        return r;
    };
    const struct {
        const char* what;
        DnsRecord other;
        bool same;
    } cases[] = {
        {"another TTL, no flush bit", with([](DnsRecord& r) { r.ttl = 4500; r.rclass = classIn; }), true},
        {"the name in capitals", with([](DnsRecord& r) { r.name = {"KAVRA@CAMHOST", "_KAVRA", "_TCP", "LOCAL"}; }), true},
        {"the SRV target in capitals", with([](DnsRecord& r) { std::get<SrvData>(r.data).target = {"CAMHOST", "LOCAL"}; }), true},
        {"another port", with([](DnsRecord& r) { std::get<SrvData>(r.data).port = 12346; }), false},
        {"another name", with([](DnsRecord& r) { r.name.front() = "kavra@other"; }), false},
        {"another type", with([](DnsRecord& r) { r.type = typeTxt; r.data = RawData{}; }), false},
        {"another class", with([](DnsRecord& r) { r.rclass = 3; }), false},
    };
    for (const auto& c : cases) EXPECT_EQ(sameRecord(srv, c.other), c.same) << c.what;

    const DnsRecord a{{"CamHost", "local"}, typeA, classIn, 120, RawData{{192, 0, 2, 1}}};
    DnsRecord otherAddress = a;
    otherAddress.data = RawData{{192, 0, 2, 2}};
    EXPECT_FALSE(sameRecord(a, otherAddress));
}

}  // namespace
}  // namespace kavra::mdns
