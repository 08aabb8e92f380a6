/*
 * Feeds the shown list from one of two browsers and switches between them as Avahi comes and goes.
 * Each browser writes to its own list, whose observer passes changes to mirror, and mirror
 * forwards those of the source in use. use makes the switch: it sets the source, starts or stops
 * the built-in browser, copies over what the new source already holds and starts a timer, after
 * which settle drops what that source lacks.
 */
#include "view/discovery/discovery.hpp"

#include "shared/base/log.hpp"

namespace kavra::view {

Discovery::Discovery(boost::asio::io_context& loop, CameraList& cameras, std::chrono::milliseconds settleTime)
    : Discovery(loop, cameras, 0, settleTime) {}

Discovery::Discovery(boost::asio::io_context& loop, CameraList& cameras, std::uint16_t ownPort,
                     std::chrono::milliseconds settleTime)
    : loop_(loop), shown_(cameras), settleTime_(settleTime), ownPort_(ownPort), settleTimer_(loop) {
    fromAvahi_.observe([this](const CameraChange& change) { mirror(Source::avahi, change); });
    fromBuiltIn_.observe([this](const CameraChange& change) { mirror(Source::builtIn, change); });
    // The browser says at once whether the daemon is there; until then nothing browses.
    const auto error = AvahiBrowser::start(
        loop_, fromAvahi_, [this](bool onTheBus) { avahiPresence(onTheBus); }, avahi_, "_kavra._tcp", ownPort_);
    if (error) {
        logEvent("Discovery: browsing with the built-in mDNS querier; no system bus:", *error);
        use(Source::builtIn);
    }
}

Discovery::~Discovery() {
    settleTimer_.cancel();
    source_ = Source::none;  // the browsers' last removals are theirs alone
    avahi_.reset();
    builtIn_.reset();
    shown_.clear();
}

void Discovery::avahiPresence(bool onTheBus) {
    if (onTheBus && source_ != Source::avahi) {
        logEvent("Discovery: browsing through Avahi");
        use(Source::avahi);
    } else if (!onTheBus && source_ != Source::builtIn) {
        logEvent("Discovery: Avahi is not on D-BUS; browsing with the built-in mDNS querier");
        use(Source::builtIn);
    }
}

void Discovery::use(Source source) {
    const Source before = source_;
    // Set before the built-in browser is destroyed below: its removals then fail mirror's test,
    // and the cameras shown stay for the settling time.
    source_ = source;
    if (source == Source::builtIn && !builtIn_) {
        if (const auto error = MdnsBrowser::start(loop_, fromBuiltIn_, builtIn_, "_kavra._tcp", ownPort_))
            logEvent("Discovery: the built-in mDNS querier cannot start:", *error);
    }
    // The daemon browses for the whole machine; a second querier would only add traffic.
    if (source == Source::avahi) builtIn_.reset();

    // Changes that mirror turned away while this source was not in use are caught up here; put
    // matches by instance, so a camera already shown keeps its id.
    for (const Camera& camera : (source == Source::avahi ? fromAvahi_ : fromBuiltIn_).cameras()) shown_.put(camera);
    if (before == Source::none) return;
    settling_ = true;
    // A new expiry cancels the wait still pending, so with 3 seconds, switches at 0 and 2 settle
    // once, at 5.
    settleTimer_.expires_after(settleTime_);
    settleTimer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) settle();
    });
}

void Discovery::mirror(Source from, const CameraChange& change) {
    if (from != source_) return;
    if (change.kind == CameraChange::Kind::removed) shown_.remove(change.camera.instance);
    else shown_.put(change.camera);
}

void Discovery::settle() {
    settling_ = false;
    const CameraList& current = source_ == Source::avahi ? fromAvahi_ : fromBuiltIn_;
    // cameras() returns a copy, so removing from shown_ does not upset the loop.
    for (const Camera& camera : shown_.cameras())
        if (current.findInstance(camera.instance) == nullptr) shown_.remove(camera.instance);
}

void Discovery::reconfirm(const Camera& camera) {
    if (source_ == Source::builtIn && builtIn_) builtIn_->reconfirm(camera.instance);
    else if (source_ == Source::avahi && avahi_) avahi_->reconfirm(camera.instance);
}

}  // namespace kavra::view
