#include "zeroconf/mdns/builtin_registration.hpp"

#include "base/error_text.hpp"
#include "base/log.hpp"
#include "zeroconf/mdns/address_choice.hpp"
#include "zeroconf/mdns/responder.hpp"

#include <asio/post.hpp>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <optional>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kavra {

namespace {

struct AddrinfoDeleter {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// The host's IPv4 and IPv6 addresses in the resolver's order, or nothing on failure;
// `cause` is set when the fault was the system's rather than the name's.
std::optional<std::vector<asio::ip::address>> resolveHost(const std::string& hostname,
                                                          std::optional<Error>& cause) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One entry per address rather than one per socket type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* raw = nullptr;
    errno = 0;
    if (const int rc = ::getaddrinfo(hostname.c_str(), nullptr, &hints, &raw); rc != 0) {
        // With no descriptor left the resolver cannot read its files, and says only that
        // the name is unknown; errno tells the truth.
        if (rc == EAI_SYSTEM || errno == EMFILE || errno == ENFILE) cause = Error{errnoText(errno)};
        return std::nullopt;
    }
    std::unique_ptr<addrinfo, AddrinfoDeleter> list(raw);
    std::vector<asio::ip::address> addrs;
    for (const addrinfo* a = raw; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            sockaddr_in in;
            std::memcpy(&in, a->ai_addr, sizeof in);
            asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
            addrs.emplace_back(asio::ip::address_v4(bytes));
        } else if (a->ai_family == AF_INET6) {
            sockaddr_in6 in;
            std::memcpy(&in, a->ai_addr, sizeof in);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &in.sin6_addr, bytes.size());
            addrs.emplace_back(asio::ip::address_v6(bytes, in.sin6_scope_id));
        }
    }
    return addrs;
}

}  // namespace

void registerViaBuiltin(asio::io_context& loop, const std::string& hostname,
                        const std::string& name, const std::string& serviceType,
                        std::uint16_t serverPort, const std::vector<std::string>& txt,
                        TaskRegistry* tasks) {
    std::optional<Error> cause;
    const auto addrs = resolveHost(hostname, cause);
    if (!addrs && cause) fatalLine("Could not determine host IP addresses for", hostname + ":", *cause);
    if (!addrs) fatalLine("Could not determine host IP addresses for", hostname);
    const auto ip = mdns::chooseAddress(*addrs);
    if (!ip) fatalLine("Neither ipv4 or ipv6 address resolved to hostname");

    const mdns::ServiceDescription description{name, serviceType, "local", int{serverPort},
                                               hostname, *ip, txt};
    // The sockets belong to the loop: open them on its thread, and wait here until they
    // are open so that a failure still ends the process before start-up goes on.
    std::promise<std::optional<Error>> started;
    auto outcome = started.get_future();
    asio::post(loop, [&loop, &description, &started, tasks] {
        started.set_value(mdns::startResponder(loop, description, tasks));
    });
    if (const auto error = outcome.get()) fatalLine(*error);
}

}  // namespace kavra
