#include "view/http/camera_events.hpp"

#include <boost/asio/post.hpp>
#include <span>

#include "view/http/camera_json.hpp"
#include "view/http/response.hpp"

namespace kavra::view {

namespace {

Chunk chunkOfText(std::string_view text) {
    return makeChunk(std::as_bytes(std::span<const char>(text.data(), text.size())));
}

}  // namespace

CameraEvents::CameraEvents(boost::asio::any_io_executor executor, CameraList& cameras, StateOf stateOf,
                           Clock::duration keepAlive)
    : executor_(executor), cameras_(cameras), stateOf_(std::move(stateOf)), keepAlive_(keepAlive),
      keepAliveTimer_(executor), observer_(cameras.observe([this](const CameraChange&) { changed(); })),
      alive_(std::make_shared<CameraEvents*>(this)) {
    // Needs alive_ to be set, since the wait takes a weak pointer to it.
    armKeepAlive();
}

CameraEvents::~CameraEvents() {
    alive_.reset();
    // The observer captures a plain this, so it must be removed before the object goes.
    cameras_.unobserve(observer_);
    keepAliveTimer_.cancel();
}

void CameraEvents::recordings(const RecordingCatalogue& catalogue) {
    catalogue_ = &catalogue;
    changed();
}

std::vector<std::string> CameraEvents::departed() const {
    std::vector<std::string> ids;
    if (!catalogue_) return ids;
    for (std::string& id : catalogue_->cameras()) {
        if (!cameras_.find(id)) ids.push_back(std::move(id));
    }
    return ids;
}

std::string CameraEvents::json() const {
    CameraFacts facts;
    facts.stateOf = stateOf_;
    facts.recording = catalogue_ != nullptr;
    if (catalogue_) facts.recordedOf = [this](const std::string& id) { return catalogue_->bounds(id); };
    return camerasJson(cameras_.cameras(), departed(), facts);
}

void CameraEvents::follow(boost::asio::ip::tcp::socket socket, std::string peer) {
    // The JSON must stay on one line: a line break would end the data field, and the blank line
    // ends the event.
    const std::string first = streamHead("text/event-stream") + "event: cameras\ndata: " + json() + "\n\n";
    const Chunk chunk = chunkOfText(first);
    followers_.join(std::move(socket), std::move(peer), std::span<const Chunk>(&chunk, 1));
}

void CameraEvents::changed() {
    if (eventDue_) return;
    eventDue_ = true;
    boost::asio::post(executor_, [alive = std::weak_ptr<CameraEvents*>(alive_)] {
        if (const auto events = alive.lock()) (*events)->sendEvent();
    });
}

void CameraEvents::sendEvent() {
    eventDue_ = false;
    if (catalogue_) recordedIds_ = catalogue_->cameras();
    followers_.publish(chunkOfText("event: cameras\ndata: " + json() + "\n\n"));
}

void CameraEvents::armKeepAlive() {
    keepAliveTimer_.expires_after(keepAlive_);
    keepAliveTimer_.async_wait([alive = std::weak_ptr<CameraEvents*>(alive_)](const boost::system::error_code& error) {
        const auto events = alive.lock();
        if (!error && events) (*events)->keepAliveDue();
    });
}

void CameraEvents::keepAliveDue() {
    // A camera's first segment, or the last one of a camera that left going, changes
    // the list without any change on the LAN.
    if (catalogue_ && catalogue_->cameras() != recordedIds_) changed();
    if (followers_.connections() > 0) followers_.publish(chunkOfText(": keep-alive\n\n"));
    armKeepAlive();
}

}  // namespace kavra::view
