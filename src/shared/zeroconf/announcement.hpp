// A service's DNS-SD announcement for the whole run, with one owner: through the Avahi
// daemon while it is on the bus, through the built-in mDNS responder while it is not, and
// a goodbye when the program is stopped. The camera server announces its stream with it,
// kavra-view its web page. Its state and the responder live on the event
// loop; start-up, the D-Bus thread and the signal watcher only post to it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <dbus/dbus.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/log.hpp"
#include "shared/base/task_registry.hpp"
#include "shared/base/unique_fd.hpp"
#include "shared/zeroconf/mdns/responder.hpp"

namespace kavra {

// Well under a second: a service manager waits for the process to go.
inline constexpr std::chrono::milliseconds goodbyeBound{300};

// What is announced: the instance `instance` of `serviceType` ("_kavra._tcp") on `port`
// of this host, with the TXT strings `txt`.
struct AnnouncedService {
    std::string instance;
    std::string serviceType;
    std::uint16_t port = 0;
    std::vector<std::string> txt;
};

// The host name, the one the built-in responder announces the addresses under; ends the
// process when it cannot be had.
std::string announcedHostName();

class Announcement {
public:
    // The service `name`@host (lower-cased) of `serviceType` on `serverPort`, with the
    // TXT entry host=<host>; the built-in responder, when it is needed, runs on `loop` and
    // its tasks enter `tasks`, if given. Ends the process when the host name cannot be
    // had. Nothing is sent yet.
    Announcement(boost::asio::io_context& loop, const std::string& name, const std::string& serviceType,
                 std::uint16_t serverPort, TaskRegistry* tasks = nullptr);
    // `service` as it is given, on this host.
    Announcement(boost::asio::io_context& loop, AnnouncedService service, TaskRegistry* tasks = nullptr);
    // Stops and joins the D-Bus thread. The loop must have stopped first: the handlers
    // posted to it refer to this object.
    ~Announcement();
    Announcement(const Announcement&) = delete;
    Announcement& operator=(const Announcement&) = delete;

    // Registers the service through the Avahi daemon, else through the built-in
    // responder, and logs which of the two has it; then, when there is a system bus,
    // starts the D-Bus thread, which from now on alone reads the connection the
    // registration made, for the daemon leaving and coming back: while it is gone the
    // built-in responder answers, and each time it returns the service is registered with
    // it again and the responder stops. Runs on start-up's thread while the loop runs on
    // its own, and returns once registered; ends the process when the built-in responder
    // or the D-Bus thread cannot start.
    void start();

    // Going away: when the built-in responder has the announcement, multicasts its records
    // with TTL 0 so that browsers drop the service at once; waits at most `bound` for that.
    // With Avahi there is nothing to do: the daemon withdraws the records when the bus
    // connection goes. Nothing is announced again afterwards. Any thread but the loop's.
    void sayGoodbye(std::chrono::milliseconds bound);

private:
    enum class State { unannounced, throughAvahi, throughBuiltIn, goingAway };

    // On the loop's thread.
    void registeredWithAvahi();
    std::optional<Error> startBuiltIn();
    void takeOverFromAvahi();
    void goAway();

    // On start-up's thread.
    std::optional<Error> startBusThread(DBusConnection* bus);

    // On the D-Bus thread.
    void watchAvahi(DBusConnection* bus);
    void avahiReturned();

    boost::asio::io_context& loop_;
    const std::string hostname_;
    const std::string instance_;
    const std::string serviceType_;
    const std::uint16_t port_;
    const std::vector<std::string> txt_;
    TaskRegistry* const tasks_;

    // The loop's alone.
    State state_ = State::unannounced;
    mdns::ResponderHandle responder_;

    // Readable once the D-Bus thread is to end.
    UniqueFd stopBusThread_;
    std::thread busThread_;
};

}  // namespace kavra
