#include "shared/zeroconf/avahi/avahi_registration.hpp"

#include "shared/base/log.hpp"
#include "shared/zeroconf/avahi/avahi_presence.hpp"
#include "shared/zeroconf/avahi/dbus_handles.hpp"
#include "shared/zeroconf/avahi/system_bus.hpp"

#include <string_view>

namespace kavra {
namespace {

constexpr std::string_view entryGroupNewMethod = "org.freedesktop.Avahi.Server.EntryGroupNew";
constexpr std::string_view addServiceMethod = "org.freedesktop.Avahi.EntryGroup.AddService";
constexpr std::string_view commitMethod = "org.freedesktop.Avahi.EntryGroup.Commit";

constexpr dbus_int32_t unspecifiedInterface = -1;
constexpr dbus_int32_t unspecifiedProtocol = -1;
constexpr dbus_uint32_t noPublishFlags = 0;

// A call to `method` ("interface.member") on `path` of the Avahi daemon, header flags 0.
MessageHandle newAvahiCall(const std::string& path, std::string_view method) {
    auto dot = method.rfind('.');
    std::string interface(method.substr(0, dot));
    std::string member(method.substr(dot + 1));
    return MessageHandle(
        dbus_message_new_method_call(avahiBusName, path.c_str(), interface.c_str(), member.c_str()));
}

// Sends `call` and waits for the reply, at most avahiCallTimeout; nullptr when sending
// failed, the time ran out, the connection closed or the daemon answered with an error.
MessageHandle callAndWait(DBusConnection* bus, DBusMessage* call) {
    constexpr int timeoutMs = static_cast<int>(std::chrono::milliseconds(avahiCallTimeout).count());
    BusError error;
    return MessageHandle(dbus_connection_send_with_reply_and_block(bus, call, timeoutMs, error.get()));
}

bool appendString(DBusMessageIter& args, const std::string& value) {
    // libdbus aborts the process on a string that is not UTF-8 (a host name may be any
    // bytes), so such a call counts as one that could not be sent.
    if (!dbus_validate_utf8(value.c_str(), nullptr) || value.find('\0') != std::string::npos)
        return false;
    const char* text = value.c_str();
    return dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &text);
}

bool appendTxt(DBusMessageIter& args, const std::vector<std::string>& txt) {
    DBusMessageIter entries;
    if (!dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "ay", &entries)) return false;
    for (const std::string& entry : txt) {
        DBusMessageIter bytes;
        if (!dbus_message_iter_open_container(&entries, DBUS_TYPE_ARRAY, "y", &bytes)) {
            dbus_message_iter_abandon_container(&args, &entries);
            return false;
        }
        const auto* data = reinterpret_cast<const unsigned char*>(entry.data());
        bool stored = dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &data,
                                                           static_cast<int>(entry.size()));
        if (!dbus_message_iter_close_container(&entries, &bytes) || !stored) {
            dbus_message_iter_abandon_container(&args, &entries);
            return false;
        }
    }
    return dbus_message_iter_close_container(&args, &entries);
}

// The nine arguments of AddService, signature iiussssqaay.
bool appendAddServiceArgs(DBusMessage* call, const std::string& name,
                          const std::string& serviceType, std::uint16_t serverPort,
                          const std::vector<std::string>& txt) {
    DBusMessageIter args;
    dbus_message_iter_init_append(call, &args);
    dbus_int32_t interface = unspecifiedInterface;
    dbus_int32_t protocol = unspecifiedProtocol;
    dbus_uint32_t flags = noPublishFlags;
    dbus_uint16_t port = serverPort;
    return dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &interface) &&
           dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &protocol) &&
           dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &flags) &&
           appendString(args, name) && appendString(args, serviceType) &&
           appendString(args, "local") && appendString(args, "") &&
           dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT16, &port) &&
           appendTxt(args, txt);
}

// The entry group's object path from EntryGroupNew's reply; empty when the reply does
// not hold one.
std::string groupPathOf(DBusMessage* reply) {
    BusError error;
    const char* path = nullptr;
    if (!dbus_message_get_args(reply, error.get(), DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID))
        return {};
    return path;
}

// AddService on the entry group; false when it could not be built, sent or was refused.
bool addService(DBusConnection* bus, const std::string& groupPath, const std::string& name,
                const std::string& serviceType, std::uint16_t serverPort,
                const std::vector<std::string>& txt) {
    // An empty path is no valid object path: such a call cannot be sent.
    if (groupPath.empty()) return false;
    MessageHandle call = newAvahiCall(groupPath, addServiceMethod);
    if (!call || !appendAddServiceArgs(call.get(), name, serviceType, serverPort, txt))
        return false;
    return callAndWait(bus, call.get()) != nullptr;
}

bool commit(DBusConnection* bus, const std::string& groupPath) {
    MessageHandle call = newAvahiCall(groupPath, commitMethod);
    return call && callAndWait(bus, call.get()) != nullptr;
}

}  // namespace

bool registerAvahiService(const std::string& name, const std::string& serviceType,
                          std::uint16_t serverPort, const std::vector<std::string>& txt) {
    std::string whyNot;
    DBusConnection* bus = sharedSystemBus(whyNot);
    if (bus == nullptr) {
        warn("Failed to connect to D-BUS session bus:", whyNot);
        return false;
    }

    MessageHandle groupNew = newAvahiCall("/", entryGroupNewMethod);
    MessageHandle groupReply = groupNew ? callAndWait(bus, groupNew.get()) : nullptr;
    if (!groupReply) {
        warn("Avahi not found on D-BUS");
        return false;
    }
    std::string groupPath = groupPathOf(groupReply.get());

    if (!addService(bus, groupPath, name, serviceType, serverPort, txt)) {
        warn("Failed to call", addServiceMethod);
        return false;
    }
    // The group of a failed step stays as it is: neither reset nor freed.
    if (!commit(bus, groupPath)) {
        warn("Failed to call", commitMethod);
        return false;
    }
    return true;
}

}  // namespace kavra
