/*
 * Keeps one service announced, moving it between the Avahi daemon and the built-in responder.
 * Blocking calls to the daemon run on the thread that calls start and later on the D-Bus thread;
 * their outcomes are posted to the event loop, where state_ and responder_ change without a lock.
 * Start-up waits for its posted step before it starts the D-Bus thread, so the two threads do not
 * use the connection at once. The going-away state is final: handlers that run after it change
 * nothing.
 */
#include "shared/zeroconf/announcement.hpp"

#include "shared/base/error_text.hpp"
#include "shared/zeroconf/avahi/avahi_presence.hpp"
#include "shared/zeroconf/avahi/avahi_registration.hpp"
#include "shared/zeroconf/avahi/system_bus.hpp"
#include "shared/zeroconf/host_name.hpp"
#include "shared/zeroconf/instance_name.hpp"

#include <boost/asio/post.hpp>

#include <cstdint>
#include <future>
#include <memory>
#include <sys/eventfd.h>
#include <system_error>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace kavra {

namespace {

// Runs `job` on `loop`'s thread and waits there for its result. The task is shared with
// the handler, which may still be leaving it when the result is in.
template <class Job>
std::invoke_result_t<Job> onLoop(boost::asio::io_context& loop, Job job) {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<Job>()>>(std::move(job));
    auto outcome = task->get_future();
    boost::asio::post(loop, [task] { (*task)(); });
    // Blocks until the loop has run the task, so the loop must be running on another thread;
    // called from the loop's own thread this would wait forever. An exception from the job is
    // rethrown here.
    return outcome.get();
}

AnnouncedService cameraService(const std::string& name, const std::string& serviceType, std::uint16_t port) {
    const std::string hostname = announcedHostName();
    return {formInstanceName(name, hostname), serviceType, port, formTxt(hostname)};
}

}  // namespace

std::string announcedHostName() {
    std::optional<std::string> hostname = fetchHostName();
    if (!hostname) fatal("Failed to fetch hostname");
    return *hostname;
}

Announcement::Announcement(boost::asio::io_context& loop, const std::string& name, const std::string& serviceType,
                           std::uint16_t serverPort, TaskRegistry* tasks)
    : Announcement(loop, cameraService(name, serviceType, serverPort), tasks) {}

Announcement::Announcement(boost::asio::io_context& loop, AnnouncedService service, TaskRegistry* tasks)
    : loop_(loop),
      hostname_(announcedHostName()),
      instance_(std::move(service.instance)),
      serviceType_(std::move(service.serviceType)),
      port_(service.port),
      txt_(std::move(service.txt)),
      tasks_(tasks) {}

Announcement::~Announcement() {
    if (!busThread_.joinable()) return;
    // An eventfd takes writes of eight bytes, and a count above zero makes it readable. That wakes
    // the D-Bus thread's poll, which has no timeout, so the write must come before the join.
    const std::uint64_t stop = 1;
    [[maybe_unused]] ssize_t ignored = ::write(stopBusThread_.get(), &stop, sizeof stop);
    busThread_.join();
}

void Announcement::start() {
    // The calls to the daemon block, so they are made here rather than on the loop.
    if (registerAvahiService(instance_, serviceType_, port_, txt_)) {
        onLoop(loop_, [this] { registeredWithAvahi(); });
    } else if (const std::optional<Error> error = onLoop(loop_, [this] { return startBuiltIn(); })) {
        // Avahi has already said on standard error why it failed.
        fatal(*error);
    }
    // Watched even when the built-in responder was chosen, so that a daemon appearing later takes
    // the service over. Without a bus there is no thread, and the choice made above stands.
    std::string noBus;
    if (DBusConnection* bus = sharedSystemBus(noBus)) {
        if (const std::optional<Error> failed = startBusThread(bus)) fatal("Failed to start the D-Bus thread", *failed);
    }
}

std::optional<Error> Announcement::startBusThread(DBusConnection* bus) {
    // Created before the thread, which reads this descriptor as soon as it runs.
    stopBusThread_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!stopBusThread_) return Error{errnoText(errno)};
    try {
        busThread_ = std::thread([this, bus] { watchAvahi(bus); });
    } catch (const std::system_error& failure) {
        return Error{errorText(failure.code())};
    }
    return std::nullopt;
}

void Announcement::sayGoodbye(std::chrono::milliseconds bound) {
    // Shared with the handler: when the loop is too slow, this returns first.
    auto said = std::make_shared<std::promise<void>>();
    std::future<void> done = said->get_future();
    boost::asio::post(loop_, [this, said] {
        goAway();
        said->set_value();
    });
    // Finished or timed out, the caller goes on alike. On the loop's thread the handler could not
    // run during this wait, and the whole bound would pass for nothing.
    done.wait_for(bound);
}

void Announcement::registeredWithAvahi() {
    // A registration posted before the goodbye may run after it and must not revive the
    // announcement.
    if (state_ == State::goingAway) return;
    logEvent("Registered via AVAHI");
    // The daemon publishes the same records: the responder must not answer beside it.
    if (responder_) {
        mdns::stopResponder(*responder_);
        responder_.reset();
    }
    state_ = State::throughAvahi;
}

std::optional<Error> Announcement::startBuiltIn() {
    // No error, although nothing was started: going away is no failure to report.
    if (state_ == State::goingAway) return std::nullopt;
    const mdns::ServiceDescription description{instance_, serviceType_, "local", int{port_}, hostname_, txt_};
    // state_ changes only after this succeeds, so a failed start leaves it as it was.
    if (std::optional<Error> error = mdns::startResponder(loop_, description, tasks_, &responder_)) return error;
    state_ = State::throughBuiltIn;
    logEvent("Registered via internal bonjour handler");
    return std::nullopt;
}

void Announcement::takeOverFromAvahi() {
    // The responder may still be answering if the daemon came back but registering with it failed;
    // when the daemon then leaves again, a second responder must not be started.
    if (state_ == State::throughBuiltIn || state_ == State::goingAway) return;
    // The daemon's records are gone by now. If the responder cannot start, this state stays and
    // the program runs on, unlike at start-up, until the daemon returns.
    state_ = State::unannounced;
    if (const std::optional<Error> error = startBuiltIn())
        logEvent("mDNS: the internal bonjour handler could not start:", error->text);
}

void Announcement::goAway() {
    if (responder_) mdns::sayGoodbye(*responder_);
    state_ = State::goingAway;
}

void Announcement::watchAvahi(DBusConnection* bus) {
    watchAvahiPresence(
        bus, stopBusThread_.get(),
        [this] {
            logEvent("Avahi left D-BUS");
            // Only posted, because state_ and responder_ belong to the loop's thread.
            boost::asio::post(loop_, [this] { takeOverFromAvahi(); });
        },
        [this] { avahiReturned(); });
}

void Announcement::avahiReturned() {
    // Blocks the D-Bus thread while the loop goes on answering. The responder is stopped only
    // after the daemon has accepted the service; on failure nothing is posted and the responder
    // keeps it.
    if (registerAvahiService(instance_, serviceType_, port_, txt_))
        boost::asio::post(loop_, [this] { registeredWithAvahi(); });
}

}  // namespace kavra
