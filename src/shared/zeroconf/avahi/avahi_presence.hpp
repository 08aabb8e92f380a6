// Whether the Avahi daemon is on the bus, as the bus announces it: the daemon withdraws
// every registration when it stops (a package upgrade restarts it), so a registration must
// be made again each time it comes back.
#pragma once

#include <dbus/dbus.h>

#include <functional>

namespace kavra {

// The daemon's name on the bus.
inline constexpr const char* avahiBusName = "org.freedesktop.Avahi";

// Reads `bus` on the calling thread, and calls `left` each time org.freedesktop.Avahi
// loses its owner and `returned` each time it gets one again. The callbacks run on this
// thread and may use `bus`; so does `other`, given every other message that arrives.
// Returns once `stop` (a descriptor) becomes readable, and when the subscription cannot
// be made or the connection closes.
void watchAvahiPresence(DBusConnection* bus, int stop, const std::function<void()>& left,
                        const std::function<void()>& returned,
                        const std::function<void(DBusMessage*)>& other = {});

}  // namespace kavra
