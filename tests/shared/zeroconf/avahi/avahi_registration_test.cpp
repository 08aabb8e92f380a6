// registerAvahiService against a private dbus-daemon: no bus, a bus without Avahi, and a
// stand-in Avahi that records every call and can refuse one.
#include "shared/zeroconf/avahi/avahi_registration.hpp"
#include "shared/zeroconf/avahi/system_bus.hpp"
#include "shared/zeroconf/avahi/test_bus.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace kavra {
namespace {

using testing::ChildOutcome;
using testing::runInChild;
using testing::StandInAvahi;
using testing::TestBus;

// What systemBusAddress() must give when the variable is unset or empty.
constexpr const char* defaultAddress = "unix:path=/var/run/dbus/system_bus_socket";
constexpr const char* groupNewCall = "EntryGroupNew path=/ flags=0 signature= args=[]";
// Commit must go to the same entry group path as AddService, here /Client1/EntryGroup1.
constexpr const char* commitCall = "Commit path=/Client1/EntryGroup1 flags=0 signature= args=[]";

// An empty `{}` in the tables below means these defaults, and the expected AddService values spell
// them out again, so a change here needs the same change there. The field order matters too, as
// the other cases fill the struct by position.
struct Registration {
    std::string name = "kavra@camhost";
    std::string serviceType = "_kavra._tcp";
    std::uint16_t port = 12345;
    std::vector<std::string> txt = {"host=CamHost"};
};

// Registers in a fresh process, as the connection is made once per process; exit status
// 0 for true, 1 for false.
ChildOutcome registerInChild(const std::string& address, const Registration& r = {}) {
    // The child is a copy of this process, so the lambda can take `r` by reference. Only the exit
    // status and standard error come back.
    return runInChild({{"DBUS_SYSTEM_BUS_ADDRESS", address}}, [&] {
        return registerAvahiService(r.name, r.serviceType, r.port, r.txt) ? 0 : 1;
    });
}

// The signature iiussssqaay reads as two int32, a uint32, four strings, a uint16 (the port) and an
// array of byte arrays (the TXT entries). `values` must list the arguments in that order.
std::string addServiceCall(const std::string& values) {
    return "AddService path=/Client1/EntryGroup1 flags=0 signature=iiussssqaay args=[" + values + "]";
}

TEST(SystemBusAddress, FromTheEnvironmentUnlessUnsetOrEmpty) {
    struct Case {
        const char* variable;  // nullptr: unset
        std::string expected;
    } cases[] = {
        {nullptr, defaultAddress},
        {"", defaultAddress},
        {"unix:path=/tmp/elsewhere", "unix:path=/tmp/elsewhere"},
        {"unix:abstract=first;unix:path=/tmp/second", "unix:abstract=first;unix:path=/tmp/second"},
    };
    for (const Case& c : cases) {
        // The variable is set inside the child because runInChild() unsets a variable given an
        // empty value, so its map could not express the "" case. The child also keeps these
        // changes out of the test process.
        ChildOutcome outcome = runInChild({}, [&] {
            if (c.variable == nullptr)
                ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
            else
                ::setenv("DBUS_SYSTEM_BUS_ADDRESS", c.variable, 1);
            return systemBusAddress() == c.expected ? 0 : 1;
        });
        EXPECT_EQ(outcome.status, 0) << (c.variable ? c.variable : "(unset)");
    }
}

TEST(AvahiRegistration, NoBusAtTheAddress) {
    testing::TempDir nowhere;
    // Nothing is created at this path, so connecting fails with "No such file or directory".
    std::string socket = nowhere.file("system_bus_socket");
    ChildOutcome outcome = registerInChild("unix:path=" + socket);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.errorOutput, "Failed to connect to D-BUS session bus: Failed to connect to socket " +
                                       socket + ": No such file or directory\n");
}

TEST(AvahiRegistration, MalformedAddress) {
    ChildOutcome outcome = registerInChild("no-colon-here");
    EXPECT_EQ(outcome.status, 1);
    // Only the prefix is pinned, since the reason that follows is libdbus's own wording.
    EXPECT_EQ(outcome.errorOutput.rfind("Failed to connect to D-BUS session bus: ", 0), 0u)
        << outcome.errorOutput;
    // sizeof counts the terminating null: the prefix has 40 characters and sizeof gives 41, so the
    // output needs at least 42, which is the prefix, one character of reason and the newline.
    EXPECT_GT(outcome.errorOutput.size(), sizeof "Failed to connect to D-BUS session bus: ");
}

TEST(AvahiRegistration, FirstAddressThatConnects) {
    TestBus bus;
    StandInAvahi avahi(bus);
    testing::TempDir nowhere;
    // A D-Bus address may list several, separated by semicolons and tried in order. The first has
    // no socket behind it, and its failure must leave no line on standard error.
    ChildOutcome outcome = registerInChild("unix:path=" + nowhere.file("none") + ";" + bus.address());
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.errorOutput, "");
    EXPECT_EQ(avahi.recordedCalls().size(), 3u);
}

TEST(AvahiRegistration, BusWithoutAvahi) {
    TestBus bus;
    ChildOutcome outcome = registerInChild(bus.address());
    EXPECT_EQ(outcome.status, 1);
    // A bus that answers but has no Avahi gets a line of its own, distinct from the failure to
    // connect.
    EXPECT_EQ(outcome.errorOutput, "Avahi not found on D-BUS\n");
}

// What reaches the daemon for a successful registration.
struct Recorded {
    const char* what;
    Registration registration;
    std::string addServiceValues;
};

class AvahiRegistrationRecorded : public ::testing::TestWithParam<Recorded> {};

TEST_P(AvahiRegistrationRecorded, ThreeCallsWithTheseValues) {
    TestBus bus;
    StandInAvahi avahi(bus);
    ChildOutcome outcome = registerInChild(bus.address(), GetParam().registration);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.errorOutput, "");
    // Comparing the whole list also catches an extra call or a wrong order.
    EXPECT_EQ(avahi.recordedCalls(),
              (std::vector<std::string>{groupNewCall, addServiceCall(GetParam().addServiceValues),
                                        commitCall}));
}

// Some literals are split, as in "\xc3\xbc" "che", because a hex escape takes every hex digit that
// follows and would swallow the c. Test names may hold only letters, digits and underscores, so
// they come from the index: case3 is port 0.
INSTANTIATE_TEST_SUITE_P(
    Values, AvahiRegistrationRecorded,
    ::testing::Values(
        Recorded{"the server's own", {},
                 "-1, -1, 0, 'kavra@camhost', '_kavra._tcp', 'local', '', 12345, [b'host=CamHost']"},
        Recorded{"no TXT entries", {"kavra@camhost", "_kavra._tcp", 12345, {}},
                 "-1, -1, 0, 'kavra@camhost', '_kavra._tcp', 'local', '', 12345, []"},
        Recorded{"TXT entries kept in order and byte for byte",
                 {"kavra@camhost", "_kavra._tcp", 80, {"a=1", "", "b=\xc3\xa9", "host=x.y"}},
                 "-1, -1, 0, 'kavra@camhost', '_kavra._tcp', 'local', '', 80, "
                 "[b'a=1', b'', b'b=\\xc3\\xa9', b'host=x.y']"},
        Recorded{"port 0 sent unchanged", {"kavra@camhost", "_kavra._tcp", 0, {"host=CamHost"}},
                 "-1, -1, 0, 'kavra@camhost', '_kavra._tcp', 'local', '', 0, [b'host=CamHost']"},
        Recorded{"highest port", {"kavra@h", "_kavra._tcp", 65535, {"host=h"}},
                 "-1, -1, 0, 'kavra@h', '_kavra._tcp', 'local', '', 65535, [b'host=h']"},
        Recorded{"name with a dot and non-ASCII letters",
                 {"kavra@k\xc3\xbc" "che.lan", "_kavra._tcp", 12345, {"host=K\xc3\x9c" "CHE.lan"}},
                 "-1, -1, 0, 'kavra@k\xc3\xbc" "che.lan', '_kavra._tcp', 'local', '', 12345, "
                 "[b'host=K\\xc3\\x9cCHE.lan']"}),
    [](const ::testing::TestParamInfo<Recorded>& info) { return "case" + std::to_string(info.index); });

// A step that fails: its line, false, and no later call.
struct Refused {
    std::vector<std::string> standInOptions;
    Registration registration;
    std::string errorLine;
    std::size_t callsMade;
};

class AvahiRegistrationRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(AvahiRegistrationRefused, StopsWithItsLine) {
    TestBus bus;
    StandInAvahi avahi(bus, GetParam().standInOptions);
    ChildOutcome outcome = registerInChild(bus.address(), GetParam().registration);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.errorOutput, GetParam().errorLine);
    std::vector<std::string> all = {groupNewCall, addServiceCall("-1, -1, 0, 'kavra@camhost', "
                                                                 "'_kavra._tcp', 'local', '', 12345, "
                                                                 "[b'host=CamHost']"),
                                    commitCall};
    // Cuts the three calls down to the first callsMade: 2 keeps EntryGroupNew and AddService. The
    // AddService line holds the default values, so a case with its own registration fits only
    // while its count is 1.
    all.resize(GetParam().callsMade);
    EXPECT_EQ(avahi.recordedCalls(), all);
}

// A refused EntryGroupNew gives the same line as a bus without Avahi; the recorded call tells the
// two apart.
INSTANTIATE_TEST_SUITE_P(
    Steps, AvahiRegistrationRefused,
    ::testing::Values(
        Refused{{"--refuse", "EntryGroupNew"}, {}, "Avahi not found on D-BUS\n", 1},
        Refused{{"--refuse", "AddService"}, {},
                "Failed to call org.freedesktop.Avahi.EntryGroup.AddService\n", 2},
        Refused{{"--refuse", "Commit"}, {},
                "Failed to call org.freedesktop.Avahi.EntryGroup.Commit\n", 3},
        // No object path in the reply: the AddService call has nowhere to go.
        Refused{{"--bad-group-reply"}, {},
                "Failed to call org.freedesktop.Avahi.EntryGroup.AddService\n", 1},
        // A host name need not be UTF-8, which D-Bus strings must be.
        Refused{{}, {"kavra@\xff", "_kavra._tcp", 12345, {"host=\xff"}},
                "Failed to call org.freedesktop.Avahi.EntryGroup.AddService\n", 1}));

TEST(SystemBusConnection, SharedAndAFailedAttemptNotKept) {
    TestBus bus;
    testing::TempDir nowhere;
    // Each exit status names the step that went wrong: 2 for the failed attempt, 3 for the retry,
    // 4 for a second connection where the first should be shared.
    ChildOutcome outcome = runInChild({}, [&] {
        std::string whyNot;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + nowhere.file("none")).c_str(), 1);
        if (sharedSystemBus(whyNot) != nullptr || whyNot.empty()) return 2;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
        // The variable has changed since the failed attempt, so this succeeds only if the address
        // is read again.
        DBusConnection* first = sharedSystemBus(whyNot);
        if (first == nullptr) return 3;
        return sharedSystemBus(whyNot) == first ? 0 : 4;
    });
    EXPECT_EQ(outcome.status, 0);
}

using testing::openDescriptors;

TEST(SystemBusConnection, NothingLeftForChildProcesses) {
    TestBus bus;
    StandInAvahi avahi(bus);
    ChildOutcome outcome = runInChild({{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}, [] {
        // Taken before registering, so that only descriptors opened by the registration are
        // judged.
        std::set<int> before = openDescriptors();
        if (!registerAvahiService("kavra@camhost", "_kavra._tcp", 12345, {"host=CamHost"})) return 2;
        int added = 0;
        for (int fd : openDescriptors()) {
            if (before.count(fd) != 0) continue;
            ++added;
            // Without close-on-exec, a program started by the server would inherit the bus
            // connection.
            if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) return 3;
        }
        // With no new descriptor the loop would have checked nothing, so that counts as a failure
        // too.
        return added > 0 ? 0 : 4;
    });
    EXPECT_EQ(outcome.status, 0) << outcome.errorOutput;
}

TEST(SystemBusConnection, SignalDispositionsLeftAlone) {
    TestBus bus;
    StandInAvahi avahi(bus);
    ChildOutcome outcome = runInChild({{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}, [] {
        // By default libdbus sets SIGPIPE to be ignored when it connects. Starting from SIG_DFL
        // makes such a change visible.
        std::signal(SIGPIPE, SIG_DFL);
        if (!registerAvahiService("kavra@camhost", "_kavra._tcp", 12345, {"host=CamHost"})) return 2;
        struct sigaction now {};
        ::sigaction(SIGPIPE, nullptr, &now);
        return now.sa_handler == SIG_DFL ? 0 : 3;
    });
    EXPECT_EQ(outcome.status, 0) << outcome.errorOutput;
}

// libdbus would end the process when it notices the bus has gone, and a write to the
// closed socket must not raise SIGPIPE either; the server goes on.
TEST(SystemBusConnection, BusGoingAwayDoesNotEndTheProcess) {
    // The pipes keep the two processes in step: the child reports its first registration on
    // toParent, then waits on toChild until the bus is gone.
    int toChild[2];
    int toParent[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(toParent), 0);
    // Held by pointer so that the test can end the bus halfway through.
    auto bus = std::make_unique<TestBus>();
    auto avahi = std::make_unique<StandInAvahi>(*bus);
    // The child leaves through _exit(), so its copies of `bus` and `avahi` are not destroyed there
    // and the real ones keep running.
    testing::ForkedChild child({{"DBUS_SYSTEM_BUS_ADDRESS", bus->address()}}, [&] {
        std::signal(SIGPIPE, SIG_DFL);
        char go = 0;
        bool first = registerAvahiService("kavra@camhost", "_kavra._tcp", 12345, {"host=CamHost"});
        if (::write(toParent[1], "x", 1) != 1 || ::read(toChild[0], &go, 1) != 1) return 2;
        bool second = registerAvahiService("kavra@camhost", "_kavra._tcp", 12345, {"host=CamHost"});
        // 7 is returned only when the first call succeeded and the second failed. Death by SIGPIPE
        // would show as -13 instead.
        return first && !second ? 7 : 3;
    });
    char done = 0;
    ASSERT_EQ(::read(toParent[0], &done, 1), 1);
    avahi.reset();
    bus.reset();
    ASSERT_EQ(::write(toChild[1], "x", 1), 1);
    ChildOutcome outcome = child.finish();
    EXPECT_EQ(outcome.status, 7);
    // One line in all: the first registration prints nothing, and the second fails as if Avahi
    // were absent, not as a failed connection.
    EXPECT_EQ(outcome.errorOutput, "Avahi not found on D-BUS\n");
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
}

}  // namespace
}  // namespace kavra
