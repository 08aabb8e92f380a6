#include "shared/zeroconf/avahi/avahi_presence.hpp"

#include "shared/zeroconf/avahi/dbus_handles.hpp"

#include <cerrno>
#include <cstring>
#include <poll.h>

namespace kavra {

namespace {

constexpr const char* ownerChangedRule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.Avahi'";

// The new owner that a NameOwnerChanged signal for Avahi names ("" when it left), or
// nullptr for any other message.
const char* newAvahiOwner(DBusMessage* message) {
    if (!dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) return nullptr;
    BusError error;
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (!dbus_message_get_args(message, error.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner,
                               DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID))
        return nullptr;
    return std::strcmp(name, avahiBusName) == 0 ? newOwner : nullptr;
}

}  // namespace

void watchAvahiPresence(DBusConnection* bus, int stop, const std::function<void()>& left,
                        const std::function<void()>& returned, const std::function<void(DBusMessage*)>& other) {
    BusError error;
    dbus_bus_add_match(bus, ownerChangedRule, error.get());
    if (error.isSet()) return;
    int busFd = -1;
    if (!dbus_connection_get_unix_fd(bus, &busFd)) return;
    for (;;) {
        // A blocking call made by a callback may have queued signals that arrived meanwhile:
        // take everything queued before waiting for the socket again.
        while (DBusMessage* raw = dbus_connection_pop_message(bus)) {
            MessageHandle message(raw);
            const char* owner = newAvahiOwner(message.get());
            if (owner == nullptr) {
                if (other) other(message.get());
                continue;
            }
            if (*owner == '\0') left();
            else returned();
        }
        pollfd ready[] = {{busFd, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (ready[1].revents != 0) return;
        if (!dbus_connection_read_write(bus, 0)) return;
    }
}

}  // namespace kavra
