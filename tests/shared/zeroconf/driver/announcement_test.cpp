// The announcement in the test's own namespaces: host name CamHost, an /etc/hosts of the
// test's own, a private bus with or without a (stand-in or real) Avahi, and the built-in
// responder on a veth link when Avahi is not there.
#include "shared/zeroconf/announcement.hpp"

#include "shared/zeroconf/avahi/avahi_on_link.hpp"
#include "shared/zeroconf/avahi/test_bus.hpp"
#include "support/server_process.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <future>
#include <iterator>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kavra {
namespace {

using testing::ChildOutcome;

constexpr const char* noBus = "unix:path=/run/no-bus-here";

// The announcement's own log lines and the registration paths' fatal ones; the built-in
// responder may log more of its own, in its own words, which these tests leave aside.
const std::vector<std::string> announcementLogLines = {
    "Registered via AVAHI",
    "Registered via internal bonjour handler",
    "Avahi left D-BUS",
    "Failed to fetch hostname",
    "Missing port",
};

// Standard error's plain lines and announcement log lines, the latter with the date and
// time replaced by "log: ", so that the two kinds can be told apart and compared.
std::vector<std::string> errorLines(const std::string& text) {
    static const std::string plain = "<no prefix> ";
    std::vector<std::string> lines;
    for (const std::string& message : testing::logMessages(text)) {
        if (message.starts_with(plain)) {
            lines.push_back(message.substr(plain.size()));
        } else if (std::find(announcementLogLines.begin(), announcementLogLines.end(), message) !=
                   announcementLogLines.end()) {
            lines.push_back("log: " + message);
        }
    }
    return lines;
}

// The announcement as start-up runs it: registered from this thread, with the loop
// running on another, and then the D-Bus thread when there is a bus. With `announced`,
// reports on it once registered and keeps the process (and so its registration) alive
// until killed. Otherwise the loop stops, and the announcement then stops its D-Bus thread.
int runDriver(std::uint16_t port, int announced = -1) {
    boost::asio::io_context loop;
    auto work = boost::asio::make_work_guard(loop);
    std::thread loopThread([&loop] { loop.run(); });
    Announcement announcement(loop, "Kavra", "_kavra._tcp", port);
    announcement.start();
    if (announced >= 0) {
        if (::write(announced, "y", 1) != 1) return 2;
        ::pause();
    }
    work.reset();
    loop.stop();
    loopThread.join();
    return 0;
}

// The driver in a child process, announcing on port 12345 and kept alive until killed.
class AnnouncingDriver {
public:
    explicit AnnouncingDriver(const std::string& busAddress)
        : pipe_(openPipe()),
          child_({{"DBUS_SYSTEM_BUS_ADDRESS", busAddress}}, [this] { return runDriver(12345, pipe_[1]); }) {}
    ~AnnouncingDriver() {
        for (int end : pipe_)
            if (end >= 0) ::close(end);
    }
    AnnouncingDriver(const AnnouncingDriver&) = delete;
    AnnouncingDriver& operator=(const AnnouncingDriver&) = delete;

    // Waits until the driver has returned, its registration made.
    bool announced() {
        char done = 0;
        return pipe_[0] >= 0 && ::read(pipe_[0], &done, 1) == 1;
    }
    std::string errorOutput() const { return child_.errorOutput(); }

private:
    static std::array<int, 2> openPipe() {
        std::array<int, 2> ends{-1, -1};
        if (::pipe(ends.data()) != 0) ends = {-1, -1};
        return ends;
    }
    std::array<int, 2> pipe_;
    testing::ForkedChild child_;
};

// Whether the driver's standard error shows `text` `times` times within `seconds`.
bool shows(const AnnouncingDriver& server, const std::string& text, int times, int seconds) {
    for (int wait = 0; wait < seconds * 10; ++wait) {
        if (testing::countOf(server.errorOutput(), text) >= times) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Whether anything in this network namespace holds a UDP socket on port 5353: only the
// built-in responder does here.
bool responderSocketOpen() { return testing::shell("ss -Huan 'sport = :5353' | grep -q .") == 0; }

// What python-zeroconf's browser reports of the service announced with the address of
// the link.
const std::string browsedOnLink =
    "name=kavra@camhost._kavra._tcp.local. port=12345 txt=[b'host=CamHost'] ipv4=['192.0.2.1']";

// Whether the process holds any IPv4 or IPv6 socket (the built-in responder's).
bool holdsInternetSockets() {
    for (int fd = 3; fd < 1024; ++fd) {
        struct stat about {};
        if (::fstat(fd, &about) != 0 || !S_ISSOCK(about.st_mode)) continue;
        int domain = 0;
        socklen_t size = sizeof domain;
        if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 &&
            (domain == AF_INET || domain == AF_INET6))
            return true;
    }
    return false;
}

// Makes every later uname(2), and so gethostname(), fail with EPERM in this process.
bool denyHostName() {
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
    constexpr std::uint32_t arch = AUDIT_ARCH_ARM;
#else
    return false;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_uname, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

class Driver : public ::testing::Test {
protected:
    // First, so that everything below runs under the test's host name and private /run.
    bool isolated = (testing::isolateHost("CamHost"), true);
    testing::BrowserLink link;
};

enum class Bus { none, withoutAvahi, standIn, hangingStandIn };

struct Messages {
    const char* what;
    Bus bus;
    std::string hosts;
    std::uint16_t port;
    std::vector<std::string> errorLines;
    int status;

    friend void PrintTo(const Messages& m, std::ostream* out) { *out << m.what; }
};

class DriverMessages : public Driver, public ::testing::WithParamInterface<Messages> {};

TEST_P(DriverMessages, InThisOrderWithThisEnd) {
    const Messages& c = GetParam();
    testing::HostsFile hosts(c.hosts);
    std::unique_ptr<testing::TestBus> bus;
    std::unique_ptr<testing::StandInAvahi> avahi;
    if (c.bus != Bus::none) bus = std::make_unique<testing::TestBus>();
    if (c.bus == Bus::standIn) avahi = std::make_unique<testing::StandInAvahi>(*bus);
    if (c.bus == Bus::hangingStandIn)
        avahi = std::make_unique<testing::StandInAvahi>(*bus, std::vector<std::string>{"--hang"});
    ChildOutcome outcome = testing::runInChild(
        {{"DBUS_SYSTEM_BUS_ADDRESS", bus ? bus->address() : noBus}}, [&] { return runDriver(c.port); });
    EXPECT_EQ(errorLines(outcome.errorOutput), c.errorLines) << outcome.errorOutput;
    EXPECT_EQ(outcome.status, c.status);
}

const std::string onLink = "127.0.0.1 localhost\n192.0.2.1 CamHost\n";
const std::string loopbackOnly = "127.0.0.1 localhost\n127.0.1.1 CamHost\n";
const std::string unknownHost = "127.0.0.1 localhost\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverMessages,
    ::testing::Values(
        Messages{"avahi", Bus::standIn, onLink, 12345, {"log: Registered via AVAHI"}, 0},
        Messages{"avahi takes port 0", Bus::standIn, onLink, 0, {"log: Registered via AVAHI"}, 0},
        Messages{"no bus, then the built-in responder",
                 Bus::none, onLink, 12345,
                 {"Failed to connect to D-BUS session bus: Failed to connect to socket "
                  "/run/no-bus-here: No such file or directory",
                  "log: Registered via internal bonjour handler"},
                 0},
        Messages{"no avahi, then the built-in responder", Bus::withoutAvahi, onLink, 12345,
                 {"Avahi not found on D-BUS", "log: Registered via internal bonjour handler"}, 0},
        Messages{"host name on loopback only: the interfaces' addresses serve", Bus::none, loopbackOnly, 12345,
                 {"Failed to connect to D-BUS session bus: Failed to connect to socket "
                  "/run/no-bus-here: No such file or directory",
                  "log: Registered via internal bonjour handler"},
                 0},
        Messages{"host name not resolvable: the same", Bus::withoutAvahi, unknownHost, 12345,
                 {"Avahi not found on D-BUS", "log: Registered via internal bonjour handler"}, 0},
        Messages{"port 0 without avahi", Bus::withoutAvahi, onLink, 0,
                 {"Avahi not found on D-BUS", "log: Missing port"}, 1},
        // Start-up waits for a daemon that never answers no longer than the watching does.
        Messages{"avahi that never answers, then the built-in responder", Bus::hangingStandIn, onLink, 12345,
                 {"Avahi not found on D-BUS", "log: Registered via internal bonjour handler"}, 0}),
    [](const ::testing::TestParamInfo<Messages>& info) { return "case" + std::to_string(info.index); });

TEST_F(Driver, NoHostNameIsFatalBeforeAnyRegistration) {
    testing::TestBus bus;
    testing::StandInAvahi avahi(bus);
    ChildOutcome outcome = testing::runInChild({{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}, [] {
        char name[256];
        if (!denyHostName() || ::gethostname(name, sizeof name) == 0) return 7;
        return runDriver(12345);
    });
    if (outcome.status == 7) GTEST_SKIP() << "cannot make gethostname fail here";
    EXPECT_EQ(errorLines(outcome.errorOutput), std::vector<std::string>{"log: Failed to fetch hostname"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(avahi.recordedCalls(), std::vector<std::string>{});
}

TEST_F(Driver, AvahiGetsTheLowerCasedInstanceAndTheHostAsReported) {
    testing::HostsFile hosts(onLink);
    testing::TestBus bus;
    testing::StandInAvahi avahi(bus);
    ChildOutcome outcome = testing::runInChild({{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}, [] {
        int status = runDriver(12345);
        // With Avahi the process opens no multicast socket of its own.
        return status == 0 && holdsInternetSockets() ? 3 : status;
    });
    EXPECT_EQ(outcome.status, 0) << outcome.errorOutput;
    std::vector<std::string> calls = avahi.recordedCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1],
              "AddService path=/Client1/EntryGroup1 flags=0 signature=iiussssqaay args=[-1, -1, 0, "
              "'kavra@camhost', '_kavra._tcp', 'local', '', 12345, [b'host=CamHost']]");
}

// The whole announcement, seen from the other end of the link by a real browser.
struct FoundBy {
    const char* what;
    bool realAvahi;
    std::string registeredLine;
    std::string hosts = onLink;

    friend void PrintTo(const FoundBy& f, std::ostream* out) { *out << f.what; }
};

class DriverFound : public Driver, public ::testing::WithParamInterface<FoundBy> {};

TEST_P(DriverFound, ByABrowserAcrossTheLink) {
    testing::HostsFile hosts(GetParam().hosts);
    testing::TestBus bus;
    std::unique_ptr<testing::RealAvahi> avahi;
    if (GetParam().realAvahi) avahi = std::make_unique<testing::RealAvahi>(bus);
    AnnouncingDriver server(bus.address());
    ASSERT_TRUE(server.announced()) << server.errorOutput();
    EXPECT_EQ(link.browse("_kavra._tcp.local."), browsedOnLink);
    std::vector<std::string> lines = errorLines(server.errorOutput());
    EXPECT_NE(std::find(lines.begin(), lines.end(), GetParam().registeredLine), lines.end())
        << server.errorOutput();
}

std::string foundByName(const ::testing::TestParamInfo<FoundBy>& info) {
    static const char* const names[] = {"RealAvahi", "BuiltIn", "BuiltInHostOnLoopback", "BuiltInHostUnknown"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DriverFound,
    ::testing::Values(FoundBy{"avahi", true, "log: Registered via AVAHI"},
                    FoundBy{"built-in", false, "log: Registered via internal bonjour handler"},
                    // Debian's default /etc/hosts
                    FoundBy{"built-in, host name on loopback", false,
                            "log: Registered via internal bonjour handler", loopbackOnly},
                    FoundBy{"built-in, host name unknown", false,
                            "log: Registered via internal bonjour handler", unknownHost}),
    foundByName);

// A machine that boots before its network: the responder waits for an address, says so
// once, and is found as soon as the interface has one.
TEST_F(Driver, BuiltInAnswersOnceAnAddressAppears) {
    testing::HostsFile hosts(loopbackOnly);
    ASSERT_EQ(testing::shell("ip addr flush dev kavra-av0 && sysctl -qw net.ipv6.conf.kavra-av0.disable_ipv6=1"), 0);
    AnnouncingDriver server(noBus);
    ASSERT_TRUE(server.announced()) << server.errorOutput();
    const std::string waiting = "no interface has an address yet";
    for (int wait = 0; wait < 50 && server.errorOutput().find(waiting) == std::string::npos; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(server.errorOutput().find(waiting), std::string::npos) << server.errorOutput();
    ASSERT_EQ(testing::shell("ip addr add 192.0.2.1/24 dev kavra-av0"), 0);
    EXPECT_EQ(link.browse("_kavra._tcp.local."), browsedOnLink) << server.errorOutput();
    const std::string text = server.errorOutput();
    EXPECT_EQ(testing::countOf(text, waiting), 1) << text;
}

// A daemon that takes the bus name but never answers (stopped with SIGSTOP, say) costs the
// watching a bounded wait: the registration gives up, the built-in responder goes on
// answering, and the daemon leaving is still seen.
TEST_F(Driver, AvahiThatNeverAnswersDoesNotHoldUpTheWatching) {
    testing::HostsFile hosts(onLink);
    testing::TestBus bus;
    AnnouncingDriver server(bus.address());
    ASSERT_TRUE(server.announced()) << server.errorOutput();
    ASSERT_TRUE(shows(server, "Avahi not found on D-BUS", 1, 5)) << server.errorOutput();

    auto hanging = std::make_unique<testing::StandInAvahi>(bus, std::vector<std::string>{"--hang"});
    EXPECT_TRUE(shows(server, "Avahi not found on D-BUS", 2, 10)) << server.errorOutput();
    EXPECT_EQ(link.browse("_kavra._tcp.local."), browsedOnLink);
    hanging.reset();
    EXPECT_TRUE(shows(server, "Avahi left D-BUS", 1, 5)) << server.errorOutput();
}

// The daemon stopping and coming back, as a package upgrade does: the built-in responder
// takes over while it is gone and stops once the service is registered with it again.
TEST_F(Driver, AvahiLeavingAndReturningHandsTheServiceOverEachTime) {
    testing::HostsFile hosts(onLink);
    testing::TestBus bus;
    auto avahi = std::make_unique<testing::StandInAvahi>(bus);
    AnnouncingDriver server(bus.address());
    ASSERT_TRUE(server.announced()) << server.errorOutput();
    EXPECT_FALSE(responderSocketOpen());

    avahi.reset();
    ASSERT_TRUE(shows(server, "Registered via internal bonjour handler", 1, 10)) << server.errorOutput();
    EXPECT_TRUE(responderSocketOpen());
    EXPECT_EQ(link.browse("_kavra._tcp.local."), browsedOnLink) << server.errorOutput();

    avahi = std::make_unique<testing::StandInAvahi>(bus);
    ASSERT_TRUE(shows(server, "Registered via AVAHI", 2, 10)) << server.errorOutput();
    for (int wait = 0; wait < 50 && responderSocketOpen(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(responderSocketOpen());
    EXPECT_EQ(errorLines(server.errorOutput()),
              (std::vector<std::string>{"log: Registered via AVAHI", "log: Avahi left D-BUS",
                                        "log: Registered via internal bonjour handler", "log: Registered via AVAHI"}))
        << server.errorOutput();
}

// The goodbye waits for the loop no longer than its bound: a loop that is stuck (here
// until the goodbye has returned) does not hold up the end of the process.
TEST(Goodbye, ReturnsWhileTheLoopIsStuck) {
    boost::asio::io_context loop;
    Announcement announcement(loop, "Kavra", "_kavra._tcp", 12345);
    std::promise<void> goodbyeReturned;
    std::shared_future<void> released = goodbyeReturned.get_future().share();
    boost::asio::post(loop, [released] { released.wait(); });
    std::thread loopThread([&loop] { loop.run(); });
    announcement.sayGoodbye(std::chrono::milliseconds(10));
    goodbyeReturned.set_value();
    loopThread.join();
}

}  // namespace
}  // namespace kavra
