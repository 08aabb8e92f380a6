// The responder against real peers: a python-zeroconf browser and dig in a second network
// namespace across a veth pair, and a querier on another subnet that must get nothing.
// Runs only inside the private namespaces that kavra_test(... NETNS) provides.
#include "support/stderr_capture.hpp"
#include "shared/zeroconf/mdns/peer_link.hpp"
#include "shared/zeroconf/mdns/responder.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <cstdio>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

#include <unistd.h>

namespace kavra {
namespace {

using testing::runCommand;
using testing::mdnsTestFile;

class RealPeers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        link = new testing::PeerLink;
        // Until the loop's thread starts, this one is the loop's.
        const auto error =
            mdns::startResponder(loop, {"kavra@camhost", "_kavra._tcp", "local", 12345, "CamHost", {"host=CamHost"}});
        ASSERT_FALSE(error) << error->text;
        loopThread = std::thread([] { loop.run(); });
    }

    static void TearDownTestSuite() {
        loop.stop();
        if (loopThread.joinable()) loopThread.join();
        delete link;
    }

    static std::string inPeer(const std::string& command) { return link->inPeer(command); }

    static inline testing::PeerLink* link = nullptr;
    static inline boost::asio::io_context loop;
    static inline boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{loop.get_executor()};
    static inline std::thread loopThread;
};

TEST_F(RealPeers, PythonZeroconfBrowsesAndResolves) {
    const auto browse = runCommand(inPeer("/usr/bin/python3 " + mdnsTestFile("browse_service.py") +
                                     " _kavra._tcp.local. 10.77.0.2 10"));
    EXPECT_EQ(browse.status, 0);
    const std::string& out = browse.output;
    EXPECT_NE(out.find("name=kavra@camhost._kavra._tcp.local.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("server=CamHost.local.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("port=12345\n"), std::string::npos) << out;
    EXPECT_NE(out.find("address=10.77.0.1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("txt=host=CamHost\n"), std::string::npos) << out;
}

TEST_F(RealPeers, DigFromTheSubnetGetsAUnicastReply) {
    const auto dig = runCommand(inPeer("dig -p 5353 @10.77.0.1 _kavra._tcp.local PTR +time=2 +tries=2"));
    const std::string& out = dig.output;
    EXPECT_EQ(dig.status, 0) << out;
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("flags: qr aa;"), std::string::npos) << out;
    EXPECT_NE(out.find("QUERY: 1, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 3"), std::string::npos) << out;
    EXPECT_NE(out.find("camhost._kavra._tcp.local."), std::string::npos) << out;
    EXPECT_NE(out.find("0 0 12345 CamHost.local."), std::string::npos) << out;
    EXPECT_NE(out.find("\"host=CamHost\""), std::string::npos) << out;
    EXPECT_NE(out.find("10.77.0.1"), std::string::npos) << out;
}

// dig is a simple resolver: it reads the cache-flush bit as part of the class, and must
// not keep the records longer than 10 seconds.
TEST_F(RealPeers, DigLookupOfTheInstanceReadsPlainClassInAndShortTtls) {
    const auto dig = runCommand(inPeer("dig -p 5353 @10.77.0.1 kavra@camhost._kavra._tcp.local SRV +time=2 +tries=2"));
    const std::string& out = dig.output;
    EXPECT_NE(out.find("QUERY: 1, ANSWER: 4, AUTHORITY: 0, ADDITIONAL: 1"), std::string::npos) << out;
    for (const char* record : {R"(\s10\s+IN\s+SRV\s+0 0 12345 CamHost\.local\.)", R"(\s10\s+IN\s+TXT\s+"host=CamHost")",
                               R"(\s10\s+IN\s+A\s+10\.77\.0\.1)"})
        EXPECT_TRUE(std::regex_search(out, std::regex(record))) << record << "\n" << out;
    EXPECT_EQ(out.find("CLASS32769"), std::string::npos) << out;
}

// The SRV record's target and the service's names, asked for in any letter case.
TEST_F(RealPeers, DigGetsTheHostsAddressAndNamesInAnyCase) {
    struct Case {
        const char* question;
        const char* answer;
    };
    const Case cases[] = {
        {"CamHost.local A", R"(CamHost\.local\.\s+10\s+IN\s+A\s+10\.77\.0\.1)"},
        {"camhost.local A", R"(CamHost\.local\.\s+10\s+IN\s+A\s+10\.77\.0\.1)"},
        {"_KAVRA._TCP.local PTR", R"(_kavra\._tcp\.local\.\s+10\s+IN\s+PTR\s+kavra\\@camhost\._kavra\._tcp\.local\.)"},  // dig escapes the @
        {"KAVRA@CamHost._kavra._tcp.local SRV", R"(\s10\s+IN\s+SRV\s+0 0 12345 CamHost\.local\.)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.question);
        const auto dig = runCommand(inPeer(std::string("dig -p 5353 @10.77.0.1 ") + c.question + " +time=2 +tries=2"));
        EXPECT_TRUE(std::regex_search(dig.output, std::regex(c.answer))) << dig.output;
        // The per-source limit on unicast replies allows a handful a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

// Forged sources could aim replies at any host of the link: ten legacy queries, each
// asking the same question 200 times (4.6 KB; more would overflow the socket's receive
// buffer and lose queries), get five small replies in all.
TEST_F(RealPeers, LegacyQueriesAreNotAmplified) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a fresh second for this source
    const auto flood = runCommand(inPeer("/usr/bin/python3 " + mdnsTestFile("legacy_flood.py") + " 10.77.0.1 10 200"));
    int replies = -1;
    int bytes = -1;
    ASSERT_EQ(std::sscanf(flood.output.c_str(), "replies=%d bytes=%d", &replies, &bytes), 2) << flood.output;
    EXPECT_EQ(replies, 5);
    EXPECT_LT(bytes, 5 * 200);
}

// Such datagrams cost a peer nothing to send: the first is logged, those that follow
// within the minute only counted.
TEST_F(RealPeers, UndecodableDatagramIsLoggedOnceAMinuteAndTheResponderGoesOn) {
    testing::StderrCapture log;
    // A header cut short, then 50 times a compression pointer to itself.
    const auto sent = runCommand(inPeer(R"(bash -c 'printf "\x12\x34\x00" > /dev/udp/10.77.0.1/5353; )"
                                   R"(for i in $(seq 50); do )"
                                   R"(printf "\0\0\0\0\0\1\0\0\0\0\0\0\xc0\x0c\0\x0c\0\1" > /dev/udp/10.77.0.1/5353; done')"));
    ASSERT_EQ(sent.status, 0);
    const auto dig = runCommand(inPeer("dig -p 5353 @10.77.0.1 _kavra._tcp.local PTR +time=2 +tries=2"));
    EXPECT_NE(dig.output.find("ANSWER: 1,"), std::string::npos) << dig.output;
    const std::string text = log.text();
    const std::regex undecodable("does not decode");
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), undecodable), std::sregex_iterator()), 1)
        << text;
    EXPECT_NE(text.find("message shorter than its 12-byte header"), std::string::npos) << text;
}

TEST_F(RealPeers, QuerierOnAnotherSubnetGetsNothing) {
    // The reply could reach it: the server has a route to its subnet.
    const auto route = runCommand("ip route get 10.88.0.2");
    ASSERT_NE(route.output.find("dev kvsrv"), std::string::npos) << route.output;
    const auto dig = runCommand(inPeer("dig -b 10.88.0.2 -p 5353 @10.77.0.1 _kavra._tcp.local PTR +time=1 +tries=2"));
    EXPECT_EQ(dig.status, 9) << dig.output;  // dig's "no reply from server"
    EXPECT_EQ(dig.output.find("ANSWER SECTION"), std::string::npos) << dig.output;
}

TEST_F(RealPeers, RepliesCarryHopLimit255) {
    const auto probe = runCommand(inPeer("/usr/bin/python3 " + mdnsTestFile("hop_limit_probe.py") + " 10.77.0.1 10.77.0.2 3"));
    EXPECT_NE(probe.output.find("unicast-ttl=255\n"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("multicast-ttl=255\n"), std::string::npos) << probe.output;
}

// Runs in a child process of its own (threadsafe death tests re-run this program), with
// the host isolated there: exits with 0 once the responder has started, else with 1.
[[noreturn]] void startInAChild(const std::string& hostname) {
    testing::isolateHost();
    boost::asio::io_context loop;
    const auto error =
        mdns::startResponder(loop, {"kavra@" + hostname, "_kavra._tcp", "local", 12345, hostname, {"host=" + hostname}});
    std::_Exit(error ? 1 : 0);
}

// The records carry the interface's own addresses, so what the host name resolves to
// (127.0.1.1 by default on Debian, or nothing) no longer matters.
TEST(BuiltinRegistrationDeath, AHostNameWithoutAUsableAddressIsNotFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* hostname : {"loophost", "no-such-host.invalid"}) {
        SCOPED_TRACE(hostname);
        EXPECT_EXIT(startInAChild(hostname), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace kavra
