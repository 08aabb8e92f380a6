// Owners for libdbus handles, so that every early return releases what it holds.
#pragma once

#include <dbus/dbus.h>

#include <memory>
#include <string>

namespace kavra {

struct MessageRelease {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using MessageHandle = std::unique_ptr<DBusMessage, MessageRelease>;

// Private connections must be closed before their last reference goes.
struct ConnectionRelease {
    void operator()(DBusConnection* connection) const {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
using ConnectionHandle = std::unique_ptr<DBusConnection, ConnectionRelease>;

class BusError {
public:
    BusError() { dbus_error_init(&error_); }
    ~BusError() { dbus_error_free(&error_); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;

    DBusError* get() { return &error_; }
    bool isSet() const { return dbus_error_is_set(&error_); }
    std::string text() const { return error_.message != nullptr ? error_.message : ""; }

private:
    DBusError error_;
};

}  // namespace kavra
