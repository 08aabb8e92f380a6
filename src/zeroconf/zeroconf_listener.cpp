#include "zeroconf/zeroconf_listener.hpp"

#include "base/log.hpp"
#include "zeroconf/avahi/avahi_presence.hpp"
#include "zeroconf/avahi/avahi_registration.hpp"
#include "zeroconf/avahi/system_bus.hpp"
#include "zeroconf/host_name.hpp"
#include "zeroconf/instance_name.hpp"
#include "zeroconf/mdns/builtin_registration.hpp"
#include "zeroconf/mdns/responder.hpp"

#include <boost/asio/post.hpp>

#include <future>
#include <thread>
#include <vector>

namespace kavra {

namespace {

// A daemon that takes the name but never answers (stopped with SIGSTOP, say) must not
// hold up the watching for long.
constexpr auto reregistrationCallTimeout = std::chrono::seconds(5);

}  // namespace

struct Announcement {
    boost::asio::io_context& loop;
    std::string hostname;
    std::string nameHostname;
    std::string serviceType;
    std::uint16_t serverPort;
    std::vector<std::string> txt;
    TaskRegistry* tasks;
    // The running built-in responder, or nothing while Avahi has the registration. Used
    // on the loop's thread only.
    mdns::ResponderHandle responder;
};

namespace {

// On the loop's thread: the responder takes over from a daemon that left.
void startBuiltinOnLoop(Announcement& a) {
    if (a.responder) return;
    const mdns::ServiceDescription description{a.nameHostname, a.serviceType, "local", int{a.serverPort},
                                               a.hostname, a.txt};
    if (const auto error = mdns::startResponder(a.loop, description, a.tasks, &a.responder)) {
        logEvent("mDNS: the internal bonjour handler could not start:", error->text);
        return;
    }
    logEvent("Registered via internal bonjour handler");
}

void stopBuiltinOnLoop(Announcement& a) {
    if (!a.responder) return;
    mdns::stopResponder(*a.responder);
    a.responder.reset();
}

void avahiLeft(const std::shared_ptr<Announcement>& a) {
    logEvent("Avahi left D-BUS");
    boost::asio::post(a->loop, [a] { startBuiltinOnLoop(*a); });
}

void avahiReturned(const std::shared_ptr<Announcement>& a) {
    if (!registerAvahiService(a->nameHostname, a->serviceType, a->serverPort, a->txt, reregistrationCallTimeout))
        return;
    logEvent("Registered via AVAHI");
    boost::asio::post(a->loop, [a] { stopBuiltinOnLoop(*a); });
}

void watchAvahi(std::shared_ptr<Announcement> a, DBusConnection* bus) {
    watchAvahiPresence(bus, [&a] { avahiLeft(a); }, [&a] { avahiReturned(a); });
}

}  // namespace

std::shared_ptr<Announcement> describeAnnouncement(boost::asio::io_context& loop, const std::string& name,
                                                   const std::string& serviceType, std::uint16_t serverPort,
                                                   TaskRegistry* tasks) {
    std::optional<std::string> hostname = fetchHostName();
    if (!hostname) fatal("Failed to fetch hostname");
    return std::make_shared<Announcement>(Announcement{loop, *hostname, formInstanceName(name, *hostname), serviceType,
                                                       serverPort, formTxt(*hostname), tasks, nullptr});
}

void installZeroconfListener(const std::shared_ptr<Announcement>& a) {
    if (registerAvahiService(a->nameHostname, a->serviceType, a->serverPort, a->txt)) {
        logEvent("Registered via AVAHI");
    } else {
        // Avahi has already said on standard error why it failed.
        registerViaBuiltin(a->loop, a->hostname, a->nameHostname, a->serviceType, a->serverPort, a->txt, a->tasks,
                           &a->responder);
        logEvent("Registered via internal bonjour handler");
    }

    // Without a bus there is no daemon to wait for. The connection is the one the
    // registration made; only this thread uses it from now on.
    std::string whyNot;
    if (DBusConnection* bus = sharedSystemBus(whyNot)) std::thread(watchAvahi, a, bus).detach();
}

void sayGoodbye(Announcement& a, std::chrono::milliseconds bound) {
    auto said = std::make_shared<std::promise<void>>();
    auto done = said->get_future();
    boost::asio::post(a.loop, [&a, said] {
        if (a.responder) mdns::sayGoodbye(*a.responder);
        said->set_value();
    });
    done.wait_for(bound);
}

}  // namespace kavra
