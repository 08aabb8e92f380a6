// The names, records, TTLs and cache-flush bits of the answer sets.
#include "shared/zeroconf/mdns/service_records.hpp"

#include <gtest/gtest.h>

namespace kavra::mdns {
namespace {

// Fixes the service type, port 12345 and the one TXT string, so the cases vary by instance, host
// and domain alone. The literal port and "host=CamHost" in the record checks below have to match
// these values.
ServiceDescription describe(std::string instance, std::string host, std::string domain = "local") {
    return {std::move(instance), "_kavra._tcp", std::move(domain), 12345, std::move(host), {"host=CamHost"}};
}

// Expected names are label lists, one string per label. That lets a case tell a dot inside a label
// from a dot between labels, which a joined string could not.
struct NamesCase {
    const char* what;
    ServiceDescription description;
    DnsName service, instance, host, enumeration;
};

TEST(ServiceNames, FormedAsDocumented) {
    const NamesCase cases[] = {
        {"the usual camera", describe("kavra@camhost", "CamHost"), {"_kavra", "_tcp", "local"},
         {"kavra@camhost", "_kavra", "_tcp", "local"}, {"CamHost", "local"},
         {"_services", "_dns-sd", "_udp", "local"}},
        {"a dot inside the instance stays in its label", describe("kavra@cam.example", "cam.example"),
         {"_kavra", "_tcp", "local"}, {"kavra@cam.example", "_kavra", "_tcp", "local"},
         {"cam", "example", "local"}, {"_services", "_dns-sd", "_udp", "local"}},
        {"leading and trailing dots are dropped", describe(".kavra@camhost.", "camhost.", ".local."),
         {"_kavra", "_tcp", "local"}, {"kavra@camhost", "_kavra", "_tcp", "local"}, {"camhost", "local"},
         {"_services", "_dns-sd", "_udp", "local"}},
        {"a host already in the domain gets it once", describe("kavra@camhost", "camhost.local"),
         {"_kavra", "_tcp", "local"}, {"kavra@camhost", "_kavra", "_tcp", "local"}, {"camhost", "local"},
         {"_services", "_dns-sd", "_udp", "local"}},
        {"an empty domain means local", describe("kavra@camhost", "camhost", ""), {"_kavra", "_tcp", "local"},
         {"kavra@camhost", "_kavra", "_tcp", "local"}, {"camhost", "local"},
         {"_services", "_dns-sd", "_udp", "local"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto n = formNames(c.description);
        EXPECT_EQ(n.service, c.service);
        EXPECT_EQ(n.instance, c.instance);
        EXPECT_EQ(n.host, c.host);
        EXPECT_EQ(n.enumeration, c.enumeration);
    }
}

// One expected row. It has no record data, so the tests compare the data separately, by index.
struct RecordExpectation {
    const char* what;
    std::uint16_t type;
    DnsName owner;
    std::uint32_t ttl;
    bool cacheFlush;
};

// Compares position by position, so the order of records within a set is part of what is tested.
// The size check comes first because the loop indexes both vectors; when it fails it leaves this
// helper, and the calling test goes on.
void expectRecords(const std::vector<DnsRecord>& got, const std::vector<RecordExpectation>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(want[i].what);
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].name, want[i].owner);
        EXPECT_EQ(got[i].ttl, want[i].ttl);
        // Class IN is 1, and mDNS uses the top bit, 0x8000, as the cache-flush bit, hence 0x8001
        // for a record that replaces what a cache holds.
        EXPECT_EQ(got[i].rclass, want[i].cacheFlush ? 0x8001 : 0x0001);
    }
}

TEST(AnswerSets, RecordsTtlsAndCacheFlushBits) {
    const auto r = *buildServiceRecords(describe("kavra@camhost", "CamHost"), {boost::asio::ip::make_address("10.77.0.1")});
    const DnsName service{"_kavra", "_tcp", "local"};
    const DnsName instance{"kavra@camhost", "_kavra", "_tcp", "local"};
    const DnsName host{"CamHost", "local"};
    const DnsName enumeration{"_services", "_dns-sd", "_udp", "local"};

    // A service PTR is a shared record: other hosts may answer under the same name, so it must not
    // carry the flush bit, which would drop their entries from caches.
    expectRecords(r.browse.answers, {{"service PTR", typePtr, service, 3200, false}});
    // The same SRV, TXT and address records appear here without the flush bit and with TTL 3200,
    // whereas the lookup and host sets flush them and give the address 120. A change to one set
    // must not leak into the others.
    expectRecords(r.browse.additionals, {{"SRV", typeSrv, instance, 3200, false},
                                         {"TXT", typeTxt, instance, 3200, false},
                                         {"A", typeA, host, 3200, false}});
    expectRecords(r.lookup.answers, {{"SRV", typeSrv, instance, 3200, true},
                                     {"TXT", typeTxt, instance, 3200, true},
                                     {"service PTR", typePtr, service, 3200, false},
                                     {"enumeration PTR", typePtr, enumeration, 3200, false}});
    expectRecords(r.lookup.additionals, {{"A", typeA, host, 120, true}});
    expectRecords(r.enumeration.answers, {{"enumeration PTR", typePtr, enumeration, 3200, false}});
    EXPECT_TRUE(r.enumeration.additionals.empty());
    expectRecords(r.host.answers, {{"A", typeA, host, 120, true}});
    EXPECT_TRUE(r.host.additionals.empty());
    // The probe records are single members, not a set, so they are wrapped in a list to use the
    // same check.
    expectRecords({r.srv, r.txt}, {{"probe SRV", typeSrv, instance, 3200, false},
                                   {"probe TXT", typeTxt, instance, 3200, false}});

    // The indexes rest on the order checked above: answers[3] of the lookup set is the enumeration
    // PTR, which points at the service type, while the browse PTR points at the instance.
    EXPECT_EQ(r.browse.answers[0].data, RecordData{PtrData{instance}});
    EXPECT_EQ(r.lookup.answers[3].data, RecordData{PtrData{service}});
    // Priority 0, weight 0, then the port and the target host.
    EXPECT_EQ(r.srv.data, RecordData(SrvData{0, 0, 12345, host}));
    EXPECT_EQ(r.txt.data, RecordData(*txtData({"host=CamHost"})));
    EXPECT_EQ(r.lookup.additionals[0].data, RecordData(RawData{{10, 77, 0, 1}}));
}

TEST(AnswerSets, AnIpv6AddressGivesAnAaaaRecordOnly) {
    const auto address = boost::asio::ip::make_address("2001:db8::7");
    const auto r = *buildServiceRecords(describe("kavra@camhost", "camhost"), {address});
    ASSERT_EQ(r.browse.additionals.size(), 3u);
    // Index 2 follows SRV and TXT, so the single address record comes last.
    EXPECT_EQ(r.browse.additionals[2].type, typeAaaa);
    ASSERT_EQ(r.lookup.additionals.size(), 1u);
    EXPECT_EQ(r.lookup.additionals[0].type, typeAaaa);
    const auto bytes = address.to_v6().to_bytes();
    EXPECT_EQ(r.lookup.additionals[0].data, RecordData(RawData{{bytes.begin(), bytes.end()}}));
}

// With two addresses the browse additionals are SRV, TXT, A, A, four in all, and index 3 is the
// second address, 10.1.0.5. The host answers must equal the lookup additionals whole, including
// TTL, class and order.
TEST(AnswerSets, EveryAddressOfTheInterfaceHasItsRecord) {
    const auto r = *buildServiceRecords(describe("kavra@camhost", "camhost"),
                                        {boost::asio::ip::make_address("10.0.0.5"), boost::asio::ip::make_address("10.1.0.5")});
    const DnsName host{"camhost", "local"};
    expectRecords(r.lookup.additionals, {{"first A", typeA, host, 120, true}, {"second A", typeA, host, 120, true}});
    EXPECT_EQ(r.host.answers, r.lookup.additionals);
    EXPECT_EQ(r.browse.additionals.size(), 4u);
    EXPECT_EQ(r.browse.additionals[3].data, RecordData(RawData{{10, 1, 0, 5}}));
}

TEST(AnswerSets, TheHostsNsecNamesTheAddressTypesItPublishes) {
    // The name itself, uncompressed, then window 0 with the bit of A (type 1) or AAAA (28).
    const std::vector<std::uint8_t> name{7, 'c', 'a', 'm', 'h', 'o', 's', 't', 5, 'l', 'o', 'c', 'a', 'l', 0};
    // Each bitmap is the window number, the count of bitmap bytes, then the bits, highest bit
    // first. Type 1 is bit 1 of byte 0: 0x80 >> 1 = 0x40, one byte. Type 28 is byte 28 / 8 = 3,
    // bit 28 % 8 = 4: 0x80 >> 4 = 0x08, so three zero bytes come before it and the count is 4.
    const struct {
        const char* what;
        const char* address;
        std::vector<std::uint8_t> bitmap;
    } cases[] = {
        {"IPv4", "10.0.0.5", {0, 1, 0x40}},
        {"IPv6", "2001:db8::7", {0, 4, 0, 0, 0, 0x08}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = *buildServiceRecords(describe("kavra@camhost", "camhost"),
                                            {boost::asio::ip::make_address(c.address)});
        ASSERT_EQ(r.hostAbsent.answers.size(), 1u);
        const DnsRecord& nsec = r.hostAbsent.answers[0];
        EXPECT_EQ(nsec.name, (DnsName{"camhost", "local"}));
        EXPECT_EQ(nsec.type, typeNsec);
        EXPECT_EQ(nsec.rclass, classIn | classTopBit);
        EXPECT_EQ(nsec.ttl, 120u);
        // The next-name field repeats the owner's name, as mDNS does for its negative answers, and
        // the bitmap follows directly.
        std::vector<std::uint8_t> data = name;
        data.insert(data.end(), c.bitmap.begin(), c.bitmap.end());
        EXPECT_EQ(nsec.data, RecordData(RawData{data}));
    }
    // Without an address the builder still returns a result, but its negative answer is empty.
    EXPECT_TRUE(buildServiceRecords(describe("kavra@camhost", "camhost"), {})->hostAbsent.answers.empty());
}

// The goodbye mirrors the lookup set, not the browse set: four answers and one address here, in
// the same order. The data has to stay unchanged, since a cache finds the record to drop by its
// name, type, class and data; TTL 0 is what marks it as gone.
TEST(AnswerSets, GoodbyeIsEveryRecordWithTtl0) {
    const auto r = *buildServiceRecords(describe("kavra@camhost", "CamHost"), {boost::asio::ip::make_address("10.77.0.1")});
    const AnswerSet goodbye = goodbyeSet(r);
    ASSERT_EQ(goodbye.answers.size(), r.lookup.answers.size());
    ASSERT_EQ(goodbye.additionals.size(), r.lookup.additionals.size());
    for (std::size_t i = 0; i < goodbye.answers.size(); ++i) {
        EXPECT_EQ(goodbye.answers[i].ttl, 0u);
        EXPECT_EQ(goodbye.answers[i].data, r.lookup.answers[i].data);
    }
    EXPECT_EQ(goodbye.additionals[0].ttl, 0u);
}

}  // namespace
}  // namespace kavra::mdns
