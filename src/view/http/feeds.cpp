/*
 * Keeps a map from camera id to shared feed and brings it in line with the camera list. Feeds are
 * made in feedOf alone, whether a viewer asks or recording needs one, so both share the same feed.
 * Changes in the list arrive through the observer registered in the constructor and end in
 * cameraChanged, which starts recording, moves a feed or retires it.
 */
#include "view/http/feeds.hpp"

namespace kavra::view {

Feeds::Feeds(boost::asio::any_io_executor executor, CameraList& cameras, FeedTiming timing,
             std::function<void()> onChange)
    : executor_(executor), cameras_(cameras), timing_(timing), onChange_(std::move(onChange)),
      observer_(cameras.observe([this](const CameraChange& change) { cameraChanged(change); })) {}

// The observer's callback captures this, so it has to be gone from the list before the members
// are.
Feeds::~Feeds() { cameras_.unobserve(observer_); }

void Feeds::recordInto(RecordingStore& store) {
    // The store is kept by pointer for cameras added later, so it has to outlive its use here.
    store_ = &store;
    for (const Camera& camera : cameras_.cameras()) {
        if (const auto feed = feedOf(camera.id)) feed->record(store);
    }
}

std::shared_ptr<CameraFeed> Feeds::feedOf(std::string_view id) {
    if (auto found = feeds_.find(id); found != feeds_.end()) return found->second;
    const Camera* camera = cameras_.find(std::string(id));
    if (!camera) return nullptr;
    auto feed = std::make_shared<CameraFeed>(executor_, *camera, timing_, [this] { onChange_(); });
    // onUnreachable_ is looked at when the call comes, not now, so an observer set after this feed
    // was made is still told.
    feed->onUnreachable([this](const Camera& unreachable) {
        if (onUnreachable_) onUnreachable_(unreachable);
    });
    feeds_.emplace(camera->id, feed);
    return feed;
}

std::string_view Feeds::stateOf(const std::string& id) const {
    // A plain lookup: asking for the state never makes a feed, and a camera without one is idle.
    const auto found = feeds_.find(id);
    return found == feeds_.end() ? "idle" : found->second->state();
}

std::size_t Feeds::connections() const {
    std::size_t count = 0;
    for (const auto& [id, feed] : feeds_) count += feed->connections();
    return count;
}

std::size_t Feeds::upstreams() const {
    std::size_t count = 0;
    for (const auto& [id, feed] : feeds_) count += feed->upstreamOpen() ? 1 : 0;
    return count;
}

void Feeds::cameraChanged(const CameraChange& change) {
    if (change.kind == CameraChange::Kind::added && store_) {
        if (const auto feed = feedOf(change.camera.id)) feed->record(*store_);
        return;
    }
    // Without a feed there is nothing to move or close; a later feedOf starts from the camera as
    // the list then has it.
    const auto found = feeds_.find(change.camera.id);
    if (found == feeds_.end()) return;
    if (change.kind == CameraChange::Kind::removed) {
        // A session may still hold the feed for a viewer whose handshake is under way.
        found->second->retire();
        feeds_.erase(found);
    } else {
        found->second->moveTo(change.camera);
    }
}

}  // namespace kavra::view
