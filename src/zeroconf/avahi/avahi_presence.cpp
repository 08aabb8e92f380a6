/*
 * Waits on a bus connection and reports when Avahi's name loses or gains an owner. The loop blocks
 * its caller's thread and runs both callbacks there, so a slow callback delays later signals. It
 * returns when the subscription fails or the connection closes.
 */
#include "zeroconf/avahi/avahi_presence.hpp"

#include "zeroconf/avahi/dbus_handles.hpp"

#include <cstring>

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
    // The name is checked again because other match rules on this connection can bring in signals
    // for other names. The result points into the message, so it must be used while the message is
    // held.
    return std::strcmp(name, "org.freedesktop.Avahi") == 0 ? newOwner : nullptr;
}

}  // namespace

void watchAvahiPresence(DBusConnection* bus, const std::function<void()>& left,
                        const std::function<void()>& returned) {
    BusError error;
    dbus_bus_add_match(bus, ownerChangedRule, error.get());
    if (error.isSet()) return;
    while (dbus_connection_read_write(bus, -1)) {
        // One read can queue several messages; all are drained before blocking again.
        while (DBusMessage* raw = dbus_connection_pop_message(bus)) {
            MessageHandle message(raw);
            const char* owner = newAvahiOwner(message.get());
            if (owner == nullptr) continue;
            if (*owner == '\0') left();
            else returned();
        }
    }
}

}  // namespace kavra
