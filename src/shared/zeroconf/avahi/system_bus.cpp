#include "shared/zeroconf/avahi/system_bus.hpp"

#include "shared/zeroconf/avahi/dbus_handles.hpp"

#include <cstdlib>
#include <mutex>

namespace kavra {

std::string systemBusAddress() {
    // libdbus's own lookup would take an empty variable as an (invalid) address.
    const char* fromEnvironment = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
    return "unix:path=/var/run/dbus/system_bus_socket";
}

ConnectionHandle connectSystemBus(std::string& whyNot) {
    // libdbus builds without MSG_NOSIGNAL set SIGPIPE to ignored for the whole process on
    // the first connection; signal dispositions are start-up's business.
    dbus_connection_set_change_sigpipe(FALSE);
    BusError error;
    ConnectionHandle connection(dbus_connection_open_private(systemBusAddress().c_str(), error.get()));
    if (!connection) {
        whyNot = error.text();
        return nullptr;
    }
    // A private connection already defaults to this; the server must outlive the bus.
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
    if (!dbus_bus_register(connection.get(), error.get())) {
        whyNot = error.text();
        return nullptr;
    }
    return connection;
}

DBusConnection* sharedSystemBus(std::string& whyNot) {
    static std::mutex lock;
    static DBusConnection* shared = nullptr;
    std::lock_guard<std::mutex> hold(lock);
    if (shared == nullptr) shared = connectSystemBus(whyNot).release();
    return shared;
}

}  // namespace kavra
