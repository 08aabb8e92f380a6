#include "zeroconf/mdns/builtin_registration.hpp"

#include "base/log.hpp"

#include <boost/asio/post.hpp>

#include <future>
#include <optional>

namespace kavra {

void registerViaBuiltin(boost::asio::io_context& loop, const std::string& hostname, const std::string& name,
                        const std::string& serviceType, std::uint16_t serverPort,
                        const std::vector<std::string>& txt, TaskRegistry* tasks,
                        mdns::ResponderHandle* responder) {
    const mdns::ServiceDescription description{name, serviceType, "local", int{serverPort}, hostname, txt};
    // The sockets belong to the loop: open them on its thread, and wait here until they
    // are open so that a failure still ends the process before start-up goes on.
    std::promise<std::optional<Error>> started;
    auto outcome = started.get_future();
    boost::asio::post(loop, [&loop, &description, &started, responder, tasks] {
        started.set_value(mdns::startResponder(loop, description, tasks, responder));
    });
    if (const auto error = outcome.get()) fatal(*error);
}

}  // namespace kavra
