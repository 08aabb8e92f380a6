// The process's one connection to the D-Bus system bus.
#pragma once

#include "shared/zeroconf/avahi/dbus_handles.hpp"

#include <dbus/dbus.h>

#include <string>

namespace kavra {

// DBUS_SYSTEM_BUS_ADDRESS when it is set and not empty, else the standard socket.
std::string systemBusAddress();

// A private connection of the caller's own, with Hello said; nullptr with `whyNot` set
// when connecting fails.
ConnectionHandle connectSystemBus(std::string& whyNot);

// Connects and says Hello on the first call; later calls get the same connection, which
// is never closed. Returns nullptr with `whyNot` set when connecting fails; a failed
// attempt is not kept, so a later call tries again.
DBusConnection* sharedSystemBus(std::string& whyNot);

}  // namespace kavra
