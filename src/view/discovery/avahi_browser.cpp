/*
 * Finds cameras through the Avahi daemon over D-Bus and keeps a CameraList in step with it. A
 * thread of its own runs BusSide, which blocks on the bus, keeps one item per interface, protocol
 * and name, and merges the items of a name into one Camera. It shares no data under a lock: each
 * result is posted to the event loop, where AvahiLoopSide changes the list, unless stopped is set.
 * AvahiLoopSide also hides cameras that fail a presence check and asks them again by timer. The
 * destructor sets stopped, wakes the thread, joins it and then withdraws the published cameras.
 */
#include "view/discovery/avahi_browser.hpp"

#include "shared/base/error_text.hpp"
#include "shared/base/log.hpp"
#include "shared/base/rate_limited_line.hpp"
#include "shared/zeroconf/avahi/avahi_presence.hpp"
#include "shared/zeroconf/avahi/avahi_registration.hpp"
#include "shared/zeroconf/avahi/dbus_handles.hpp"
#include "shared/zeroconf/avahi/system_bus.hpp"
#include "view/discovery/camera_address.hpp"
#include "view/discovery/presence_check.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

namespace kavra::view {

// The loop's side: what the daemon last said of each camera, and the cameras it still
// lists that did not answer when asked (see presence_check.hpp). Those are hidden, not
// forgotten: the daemon will not tell again of a camera that comes back with the very
// records it had, so a hidden one is asked again now and then.
struct AvahiLoopSide : std::enable_shared_from_this<AvahiLoopSide> {
    AvahiLoopSide(boost::asio::io_context& loop, CameraList& list, AvahiBrowser::Presence tell,
                  std::string serviceType)
        : cameras(list), presence(std::move(tell)), type(std::move(serviceType)), askAgain(loop), loop_(loop) {}
    // Held by reference, so the list must outlive the AvahiBrowser, whose destructor still removes
    // cameras from it.
    CameraList& cameras;
    AvahiBrowser::Presence presence;
    std::string type;
    // The cameras this browser has in the list now. Each name in latest is either here or in
    // hidden, not in both; a change to one set must keep the other in step.
    std::set<std::string> published;
    std::map<std::string, Camera> latest;
    std::set<std::string> hidden;
    // At most one check per camera. Erasing the entry destroys the check, which is how a running
    // one is dropped.
    std::map<std::string, std::unique_ptr<PresenceCheck>> checks;
    boost::asio::steady_timer askAgain;
    bool stopped = false;

    // The daemon's word on a camera: it is there as `camera`, or gone.
    void reported(const std::string& instance, const std::optional<Camera>& camera) {
        // The daemon's word overrides a check under way, which was started with the addresses
        // known before.
        checks.erase(instance);
        if (camera) {
            latest[instance] = *camera;
            if (hidden.erase(instance)) logEvent("Avahi browser:", instance, "is announced again");
            cameras.put(*camera);
            published.insert(instance);
        } else {
            latest.erase(instance);
            hidden.erase(instance);
            cameras.remove(instance);
            published.erase(instance);
        }
    }

    void check(const std::string& instance) {
        const auto known = latest.find(instance);
        // Does nothing for a camera the daemon no longer lists or one already being asked, so
        // reconfirm and the timer may both call this freely.
        if (stopped || known == latest.end() || checks.count(instance)) return;
        // The instance is one label even if it holds dots, so it must not go through the split
        // that the type gets. For "_kavra._tcp" the name becomes the instance, "_kavra", "_tcp"
        // and "local".
        mdns::DnsName service{instance};
        for (mdns::DnsName more = splitType(); auto& label : more) service.push_back(label);
        service.push_back("local");
        // The check is owned by this object, so a shared pointer in its callback would form a
        // cycle and keep both alive.
        std::weak_ptr<AvahiLoopSide> weak = weak_from_this();
        checks[instance] = std::make_unique<PresenceCheck>(
            loop_, std::move(service), known->second.addresses,
            [weak, instance](bool answered) {
                if (auto side = weak.lock()) side->checked(instance, answered);
            });
    }

    void checked(const std::string& instance, bool answered) {
        checks.erase(instance);
        const auto known = latest.find(instance);
        // The camera may have been withdrawn between the question and its answer.
        if (stopped || known == latest.end()) return;
        const bool wasHidden = hidden.count(instance) != 0;
        // Only a change of state acts. An answer from a visible camera, or silence from a hidden
        // one, alters nothing, and the timer goes on asking the hidden one.
        if (answered && wasHidden) {
            logEvent("Avahi browser:", instance, "answers again");
            hidden.erase(instance);
            // Puts back the record kept in latest, which is why hiding a camera must not erase it
            // there.
            cameras.put(known->second);
            published.insert(instance);
        } else if (!answered && !wasHidden) {
            logEvent("Avahi browser:", instance, "does not answer; left out until it does");
            hidden.insert(instance);
            cameras.remove(instance);
            published.erase(instance);
            scheduleAskingAgain();
        }
    }

    void scheduleAskingAgain() {
        // With nothing hidden the chain of timers ends here; the next camera to be hidden starts
        // it again.
        if (hidden.empty() || stopped) return;
        // Setting a new expiry cancels a wait still pending, whose handler then gets an error and
        // returns. So hiding a second camera after 4 seconds restarts the 10 seconds instead of
        // adding a second chain.
        askAgain.expires_after(hiddenAskedEvery);
        askAgain.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            auto side = weak.lock();
            if (ec || !side) return;
            for (const auto& instance : side->hidden) side->check(instance);
            side->scheduleAskingAgain();
        });
    }

    // "_kavra._tcp" as its labels.
    mdns::DnsName splitType() const {
        mdns::DnsName labels;
        std::size_t from = 0;
        // Empty labels are skipped. In "_kavra._tcp" the first dot is at 6, giving "_kavra"; the
        // next search finds none and stops at the size, 11, giving "_tcp"; from is then 12 and the
        // loop ends.
        while (from <= type.size()) {
            const std::size_t dot = std::min(type.find('.', from), type.size());
            if (dot > from) labels.push_back(type.substr(from, dot - from));
            from = dot + 1;
        }
        return labels;
    }

    static constexpr std::chrono::seconds hiddenAskedEvery{10};

private:
    boost::asio::io_context& loop_;
};

namespace {

constexpr const char* serverInterface = "org.freedesktop.Avahi.Server";
constexpr const char* browserInterface = "org.freedesktop.Avahi.ServiceBrowser";
constexpr const char* resolverInterface = "org.freedesktop.Avahi.ServiceResolver";
// Each call to the daemon is bounded as the server's registration calls are.
constexpr int callTimeoutMs = static_cast<int>(std::chrono::milliseconds(avahiCallTimeout).count());
constexpr std::int32_t unspecified = -1;  // AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC

// One instance as seen on one interface and protocol: a browser reports each such pair
// as an item of its own, and each has its resolver.
struct ItemKey {
    std::int32_t interface = 0;
    std::int32_t protocol = 0;
    std::string name;
    // Lets the key order a map: by interface, then protocol, then name. Items of one camera are
    // therefore not neighbours, and report has to look through all of them.
    auto operator<=>(const ItemKey&) const = default;
};

struct Resolved {
    std::string target;
    std::string host;
    // Empty when the address rule refused the address; report then passes over the item.
    std::optional<boost::asio::ip::address> address;
    std::uint16_t port = 0;
};

struct Item {
    // Empty when the daemon gave no resolver, in which case there is nothing to free on removal.
    std::string resolverPath;
    std::optional<Resolved> resolved;
};

// Reads the next argument of a message, checking its type.
class Arguments {
public:
    // A message without arguments starts out as failed. Once ok_ is false it stays so and later
    // reads leave their targets alone, so a caller can chain reads and test ok() once at the end.
    explicit Arguments(DBusMessage* message) { ok_ = dbus_message_iter_init(message, &iter_); }
    bool ok() const { return ok_; }

    template <class T>
    Arguments& basic(int type, T& out) {
        // libdbus writes the raw value through the pointer, so the type must match first, and the
        // caller must pass a T of the size that belongs to the type code.
        if (ok_ && dbus_message_iter_get_arg_type(&iter_) == type) {
            dbus_message_iter_get_basic(&iter_, &out);
            next();
        } else {
            ok_ = false;
        }
        return *this;
    }
    Arguments& text(std::string& out) {
        const char* value = nullptr;
        basic(DBUS_TYPE_STRING, value);
        // The pointer leads into the message, so the text is copied before the message can go
        // away.
        if (ok_) out = value;
        return *this;
    }
    // An aay, as TXT strings.
    Arguments& byteStrings(std::vector<std::string>& out) {
        if (!ok_ || dbus_message_iter_get_arg_type(&iter_) != DBUS_TYPE_ARRAY) {
            ok_ = false;
            return *this;
        }
        DBusMessageIter strings;
        dbus_message_iter_recurse(&iter_, &strings);
        while (dbus_message_iter_get_arg_type(&strings) == DBUS_TYPE_ARRAY) {
            DBusMessageIter bytes;
            dbus_message_iter_recurse(&strings, &bytes);
            const char* data = nullptr;
            int length = 0;
            // An empty inner array has no byte element to read, so data stays null and an empty
            // string is added. The length is passed on because the bytes are not null-terminated.
            if (dbus_message_iter_get_arg_type(&bytes) == DBUS_TYPE_BYTE)
                dbus_message_iter_get_fixed_array(&bytes, &data, &length);
            out.emplace_back(data == nullptr ? "" : std::string(data, static_cast<std::size_t>(length)));
            dbus_message_iter_next(&strings);
        }
        next();
        return *this;
    }

private:
    void next() {
        dbus_message_iter_next(&iter_);
    }
    DBusMessageIter iter_{};
    bool ok_ = false;
};

// The bus thread's state: the items it knows, and the loop it posts results to.
class BusSide {
public:
    BusSide(boost::asio::io_context& loop, std::shared_ptr<AvahiLoopSide> loopSide, ConnectionHandle bus,
            std::string serviceType, std::uint16_t ownPort)
        : loop_(loop), loopSide_(std::move(loopSide)), bus_(std::move(bus)), serviceType_(std::move(serviceType)) {
        addressRule_.ownPort = ownPort;
    }

    void run(int stop) {
        for (const char* rule :
             {"type='signal',sender='org.freedesktop.Avahi',interface='org.freedesktop.Avahi.ServiceBrowser'",
              "type='signal',sender='org.freedesktop.Avahi',interface='org.freedesktop.Avahi.ServiceResolver'"}) {
            BusError error;
            dbus_bus_add_match(bus_.get(), rule, error.get());
            if (error.isSet()) logEvent("Avahi browser: cannot subscribe to the daemon's signals:", error.text());
        }
        // Subscribed first, so that no change between this question and the watch is lost.
        BusError error;
        // A failed query also gives false, so it counts as the daemon being absent until the watch
        // says otherwise.
        const bool present = dbus_bus_name_has_owner(bus_.get(), avahiBusName, error.get());
        // Signals are handled only inside the watch below, so presence is posted to the loop
        // before the first camera is.
        if (present) browse();
        tellPresence(present);
        // Holds this thread until the stop descriptor is signalled or the bus is lost; the three
        // callbacks run from within it, so items_ and early_ need no lock.
        watchAvahiPresence(
            bus_.get(), stop,
            [this] {
                // Said first, so that whoever switches to another browser has done so
                // before these cameras' removals reach the loop.
                tellPresence(false);
                forgetAll();
            },
            [this] {
                forgetAll();
                browse();
                tellPresence(true);
            },
            [this](DBusMessage* message) { handle(message); });
        // Stopped, or the bus went away: either way nothing more comes from the daemon.
        tellPresence(false);
        forgetAll();
    }

private:
    // Blocks the bus thread for at most callTimeoutMs and returns null on failure. A null reply
    // also covers an error sent by the daemon, whose text is logged.
    MessageHandle call(const char* path, const char* interface, const char* method,
                       const std::function<bool(DBusMessage*)>& arguments) {
        MessageHandle request(dbus_message_new_method_call(avahiBusName, path, interface, method));
        if (!request || !arguments(request.get())) return nullptr;
        BusError error;
        MessageHandle reply(
            dbus_connection_send_with_reply_and_block(bus_.get(), request.get(), callTimeoutMs, error.get()));
        if (!reply) logEvent("Avahi browser:", method, "failed:", error.text());
        return reply;
    }

    void browse() {
        // dbus_message_append_args takes the address of each value, for a string the address of a
        // char pointer, so the pointers need variables of their own.
        const char* type = serviceType_.c_str();
        const char* domain = "";
        std::int32_t anyInterface = unspecified;
        std::int32_t anyProtocol = unspecified;
        std::uint32_t flags = 0;
        auto reply = call("/", serverInterface, "ServiceBrowserNew", [&](DBusMessage* m) {
            return dbus_message_append_args(m, DBUS_TYPE_INT32, &anyInterface, DBUS_TYPE_INT32, &anyProtocol,
                                            DBUS_TYPE_STRING, &type, DBUS_TYPE_STRING, &domain, DBUS_TYPE_UINT32,
                                            &flags, DBUS_TYPE_INVALID);
        });
        if (!reply) return;
        // The browser object lives as long as this connection; nothing else is kept of it.
    }

    void handle(DBusMessage* message) {
        if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_SIGNAL) return;
        // The getters can return null, which must not reach the std::string constructor.
        const std::string interface = dbus_message_get_interface(message) ? dbus_message_get_interface(message) : "";
        const std::string member = dbus_message_get_member(message) ? dbus_message_get_member(message) : "";
        if (interface == browserInterface && member == "ItemNew") itemNew(message);
        else if (interface == browserInterface && member == "ItemRemove") itemRemove(message);
        else if (interface == browserInterface && member == "Failure") logFailure("browsing", message);
        else if (interface == resolverInterface && member == "Found") found(message);
        else if (interface == resolverInterface && member == "Failure") resolvingFailed(message);
    }

    // A resolver's failure names no service: its object path tells which camera it was for.
    void resolvingFailed(DBusMessage* message) {
        const char* path = dbus_message_get_path(message);
        for (const auto& [key, item] : items_) {
            if (path && item.resolverPath == path) {
                logFailure(("resolving " + key.name).c_str(), message);
                return;
            }
        }
        // No item has this path, as when it was removed in the meantime, so the failure is logged
        // without a name.
        logFailure("resolving", message);
    }

    static void logFailure(const char* what, DBusMessage* message) {
        std::string text;
        Arguments(message).text(text);
        logEvent("Avahi browser:", what, "failed:", text);
    }

    // ItemNew and ItemRemove: (i interface, i protocol, s name, s type, s domain, u flags)
    static std::optional<std::tuple<ItemKey, std::string, std::string>> itemOf(DBusMessage* message) {
        ItemKey key;
        std::string type;
        std::string domain;
        Arguments args(message);
        args.basic(DBUS_TYPE_INT32, key.interface).basic(DBUS_TYPE_INT32, key.protocol).text(key.name).text(type).text(domain);
        if (!args.ok()) return std::nullopt;
        return std::tuple{key, type, domain};
    }

    void itemNew(DBusMessage* message) {
        const auto item = itemOf(message);
        if (!item) return;
        auto [key, type, domain] = *item;
        // A repeated item keeps its first resolver; a second one would replace the stored path and
        // leave the first without its Free call.
        if (items_.count(key)) return;
        const char* name = key.name.c_str();
        const char* typeText = type.c_str();
        const char* domainText = domain.c_str();
        std::int32_t anyProtocol = unspecified;
        std::uint32_t flags = 0;
        auto reply = call("/", serverInterface, "ServiceResolverNew", [&](DBusMessage* m) {
            return dbus_message_append_args(m, DBUS_TYPE_INT32, &key.interface, DBUS_TYPE_INT32, &key.protocol,
                                            DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &typeText, DBUS_TYPE_STRING,
                                            &domainText, DBUS_TYPE_INT32, &anyProtocol, DBUS_TYPE_UINT32, &flags,
                                            DBUS_TYPE_INVALID);
        });
        Item fresh;
        const char* path = nullptr;
        BusError error;
        // The path points into the reply, so it is copied while reply still holds the message.
        if (reply && dbus_message_get_args(reply.get(), error.get(), DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID))
            fresh.resolverPath = path;
        // A Found that came in before the reply is already in early_.
        if (const auto early = early_.find(key); early != early_.end()) {
            fresh.resolved = early->second;
            early_.erase(early);
        }
        items_[key] = std::move(fresh);
        // Without an early result the new item adds nothing yet, and the camera is posted as its
        // other items describe it.
        report(key.name);
    }

    void itemRemove(DBusMessage* message) {
        const auto item = itemOf(message);
        if (!item) return;
        const ItemKey& key = std::get<0>(*item);
        early_.erase(key);
        const auto held = items_.find(key);
        if (held == items_.end()) return;
        // A resolver lives in the daemon until it is freed, so it is released before its path is
        // lost with the item.
        if (!held->second.resolverPath.empty())
            call(held->second.resolverPath.c_str(), resolverInterface, "Free", [](DBusMessage*) { return true; });
        items_.erase(held);
        // The camera stays while another interface or protocol still has a usable address for it;
        // otherwise this posts its removal.
        report(key.name);
    }

    // Found: (i interface, i protocol, s name, s type, s domain, s host, i aprotocol,
    // s address, q port, aay txt, u flags)
    void found(DBusMessage* message) {
        ItemKey key;
        std::string type, domain, address;
        std::int32_t addressProtocol = 0;
        std::vector<std::string> txt;
        Resolved resolved;
        Arguments args(message);
        args.basic(DBUS_TYPE_INT32, key.interface).basic(DBUS_TYPE_INT32, key.protocol).text(key.name).text(type);
        args.text(domain).text(resolved.target).basic(DBUS_TYPE_INT32, addressProtocol).text(address);
        args.basic(DBUS_TYPE_UINT16, resolved.port).byteStrings(txt);
        if (!args.ok()) return;
        boost::system::error_code bad;
        auto parsed = boost::asio::ip::make_address(address, bad);
        if (bad) return;
        // The daemon resolves whatever the LAN announces. The interface it was heard on
        // is not checked here: the daemon answers for services of this host on any of them.
        if (auto read = mdns::readInterfacePrefixes()) addressRule_.prefixes = std::move(*read);
        const AddressUse use = addressRule_.judge(parsed, resolved.port, std::nullopt);
        if (use != AddressUse::usable)
            unusable_.logEvent("Avahi browser: ignoring a camera address", address, "port", resolved.port,
                               "(" + std::string(addressUseText(use)) + ")");
        // A link-local IPv6 address is only usable through the interface it was found on.
        if (parsed.is_v6() && parsed.to_v6().is_link_local()) {
            auto v6 = parsed.to_v6();
            // For example, fe80::1 found on interface 3 gets scope id 3; the bare address would
            // not say which link to use.
            v6.scope_id(static_cast<unsigned long>(key.interface));
            parsed = v6;
        }
        // A refused address is left empty but the result is still stored, so it replaces a usable
        // address that the same item had before.
        if (use == AddressUse::usable) resolved.address = parsed;
        resolved.host = hostOfTxt(txt);
        // "camhost.local." is kept as "camhost.local".
        if (!resolved.target.empty() && resolved.target.back() == '.') resolved.target.pop_back();
        const auto held = items_.find(key);
        if (held == items_.end()) {
            // There is no item for this key, so the result waits in early_ until itemNew takes it;
            // itemRemove and forgetAll discard it.
            early_[key] = std::move(resolved);
            return;
        }
        held->second.resolved = std::move(resolved);
        report(key.name);
    }

    // The camera as all its resolved items say, posted to the loop; its removal when none is left.
    void report(const std::string& instance) {
        std::optional<Camera> camera;
        for (const auto& [key, item] : items_) {
            // Host, target and port come from the first usable item in key order, the addresses
            // from each of them. A camera seen on interfaces 2 and 3 becomes one Camera with two
            // addresses, that of interface 2 first.
            if (key.name != instance || !item.resolved || !item.resolved->address) continue;
            if (!camera) camera = Camera{"", instance, item.resolved->host, item.resolved->target, {}, item.resolved->port};
            camera->addresses.push_back(*item.resolved->address);
        }
        // The handler holds its own reference to the loop side, so it may run after the browser is
        // gone. stopped is read on the loop, where it then keeps the handler away from the list.
        boost::asio::post(loop_, [side = loopSide_, instance, camera] {
            if (!side->stopped) side->reported(instance, camera);
        });
    }

    // The daemon went or came back: its browser and resolvers went with it.
    void forgetAll() {
        // Names are gathered before the items are cleared; report then finds nothing under them
        // and posts one removal per camera, however many items it had.
        std::set<std::string> instances;
        for (const auto& [key, item] : items_) instances.insert(key.name);
        items_.clear();
        early_.clear();
        for (const auto& instance : instances) report(instance);
    }

    void tellPresence(bool present) {
        boost::asio::post(loop_, [side = loopSide_, present] {
            if (!side->stopped && side->presence) side->presence(present);
        });
    }

    boost::asio::io_context& loop_;
    std::shared_ptr<AvahiLoopSide> loopSide_;
    ConnectionHandle bus_;
    std::string serviceType_;
    std::map<ItemKey, Item> items_;
    std::map<ItemKey, Resolved> early_;
    CameraAddressRule addressRule_;
    RateLimitedLine unusable_;
};

}  // namespace

// Returns the reason when the bus, the stop descriptor or the thread cannot be had, and leaves
// started as it was. Only success hands over a browser.
std::optional<Error> AvahiBrowser::start(boost::asio::io_context& loop, CameraList& cameras, Presence presence,
                                               std::unique_ptr<AvahiBrowser>& started, const std::string& serviceType,
                                               std::uint16_t ownPort) {
    std::string whyNot;
    ConnectionHandle bus = connectSystemBus(whyNot);
    if (!bus) return Error{whyNot};
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    if (!stop) return Error{errnoText(errno)};
    auto loopSide = std::make_shared<AvahiLoopSide>(loop, cameras, std::move(presence), serviceType);
    auto side = std::make_shared<BusSide>(loop, loopSide, std::move(bus), serviceType, ownPort);
    std::thread thread;
    try {
        // The thread shares ownership of its BusSide but only borrows the descriptor, which the
        // browser owns and must keep open until the thread is joined.
        thread = std::thread([side, fd = stop.get()] { side->run(fd); });
    } catch (const std::system_error& failure) {
        return Error{errorText(failure.code())};
    }
    started = std::make_unique<AvahiBrowser>(std::move(loopSide), std::move(stop), std::move(thread));
    return std::nullopt;
}

AvahiBrowser::AvahiBrowser(std::shared_ptr<AvahiLoopSide> loopSide, UniqueFd stop, std::thread thread)
    : loopSide_(std::move(loopSide)), stop_(std::move(stop)), thread_(std::move(thread)) {}

void AvahiBrowser::reconfirm(const std::string& instance) {
    // Hidden cameras are left to the timer, which asks them anyway.
    if (!loopSide_->hidden.count(instance)) loopSide_->check(instance);
}

// Changes the loop side without a lock, so it must not run at the same time as the loop's
// handlers.
AvahiBrowser::~AvahiBrowser() {
    // Set before anything else, so that results already posted, or posted until the thread ends,
    // do nothing when the loop reaches them.
    loopSide_->stopped = true;
    loopSide_->checks.clear();
    loopSide_->askAgain.cancel();
    // An eventfd takes its count as exactly 8 bytes; a shorter write fails and the thread would
    // not wake.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(stop_.get(), &one, sizeof one);
    // Can wait for a call to the daemon that is under way, each of which is limited by
    // callTimeoutMs.
    thread_.join();
    // Hidden cameras are not in this set, as they left the list when they were hidden.
    for (const std::string& instance : loopSide_->published) loopSide_->cameras.remove(instance);
    loopSide_->published.clear();
}

}  // namespace kavra::view
