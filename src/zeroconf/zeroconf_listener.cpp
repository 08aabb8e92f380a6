#include "zeroconf/zeroconf_listener.hpp"

#include "base/log.hpp"
#include "zeroconf/avahi/avahi_registration.hpp"
#include "zeroconf/host_name.hpp"
#include "zeroconf/instance_name.hpp"
#include "zeroconf/mdns/builtin_registration.hpp"

namespace kavra {

void installZeroconfListener(asio::io_context& loop, const std::string& name,
                             const std::string& serviceType, std::uint16_t serverPort,
                             TaskRegistry* tasks) {
    std::optional<std::string> hostname = fetchHostName();
    if (!hostname) fatalLine("Failed to fetch hostname");

    std::string nameHostname = formInstanceName(name, *hostname);
    std::vector<std::string> txt = formTxt(*hostname);

    if (registerAvahiService(nameHostname, serviceType, serverPort, txt)) {
        logLine("Registered via AVAHI");
        return;
    }
    // Avahi has already said on standard error why it failed.
    registerViaBuiltin(loop, *hostname, nameHostname, serviceType, serverPort, txt, tasks);
    logLine("Registered via internal bonjour handler");
}

}  // namespace kavra
