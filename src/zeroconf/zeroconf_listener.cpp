#include "zeroconf/zeroconf_listener.hpp"

#include "base/log.hpp"
#include "zeroconf/avahi/avahi_registration.hpp"
#include "zeroconf/host_name.hpp"
#include "zeroconf/instance_name.hpp"
#include "zeroconf/mdns/builtin_registration.hpp"
#include "zeroconf/mdns/responder.hpp"

#include <asio/post.hpp>

#include <future>
#include <vector>

namespace kavra {

struct Announcement {
    asio::io_context& loop;
    std::string hostname;
    std::string nameHostname;
    std::string serviceType;
    std::uint16_t serverPort;
    std::vector<std::string> txt;
    TaskRegistry* tasks;
    // The running built-in responder, or nothing when Avahi has the registration. Used
    // on the loop's thread once start-up has it.
    mdns::ResponderHandle responder;
};

std::shared_ptr<Announcement> installZeroconfListener(asio::io_context& loop, const std::string& name,
                                                      const std::string& serviceType, std::uint16_t serverPort,
                                                      TaskRegistry* tasks) {
    std::optional<std::string> hostname = fetchHostName();
    if (!hostname) fatalLine("Failed to fetch hostname");

    auto a = std::make_shared<Announcement>(
        Announcement{loop, *hostname, formInstanceName(name, *hostname), serviceType, serverPort,
                     formTxt(*hostname), tasks, nullptr});

    if (registerAvahiService(a->nameHostname, serviceType, serverPort, a->txt)) {
        logLine("Registered via AVAHI");
    } else {
        // Avahi has already said on standard error why it failed.
        a->responder = registerViaBuiltin(loop, *hostname, a->nameHostname, serviceType, serverPort, a->txt, tasks);
        logLine("Registered via internal bonjour handler");
    }
    return a;
}

void sayGoodbye(Announcement& a, std::chrono::milliseconds bound) {
    auto said = std::make_shared<std::promise<void>>();
    auto done = said->get_future();
    asio::post(a.loop, [&a, said] {
        if (a.responder) mdns::sayGoodbye(*a.responder);
        said->set_value();
    });
    done.wait_for(bound);
}

}  // namespace kavra
