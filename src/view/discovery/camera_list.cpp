/*
 * Keeps cameras under their ids, with a second map from instance name to id. put and remove change
 * both maps before observers are told, so an observer reads the list in its new state. There is no
 * lock, so calls have to come from one thread.
 */
#include "view/discovery/camera_list.hpp"

#include <algorithm>

namespace kavra::view {

std::string CameraList::put(Camera camera) {
    // Sorted and without duplicates, the same addresses found in another order can compare equal
    // and cause no update.
    std::sort(camera.addresses.begin(), camera.addresses.end());
    camera.addresses.erase(std::unique(camera.addresses.begin(), camera.addresses.end()), camera.addresses.end());
    if (const auto known = idByInstance_.find(camera.instance); known != idByInstance_.end()) {
        camera.id = known->second;
        Camera& held = byId_.at(camera.id);
        if (held == camera) return camera.id;
        held = camera;
        tell({CameraChange::Kind::updated, camera});
        return camera.id;
    }
    camera.id = uniqueCameraId(camera.instance, [this](const std::string& id) { return byId_.count(id) > 0; });
    idByInstance_[camera.instance] = camera.id;
    byId_[camera.id] = camera;
    tell({CameraChange::Kind::added, camera});
    return camera.id;
}

void CameraList::remove(const std::string& instance) {
    const auto known = idByInstance_.find(instance);
    if (known == idByInstance_.end()) return;
    const auto held = byId_.find(known->second);
    CameraChange change{CameraChange::Kind::removed, std::move(held->second)};
    byId_.erase(held);
    // clear passes the key held in this map, so instance must not be read after this erase.
    idByInstance_.erase(known);
    tell(change);
}

void CameraList::clear() {
    while (!idByInstance_.empty()) remove(idByInstance_.begin()->first);
}

// The pointer leads into the map: an update changes what it shows, a removal ends it.
const Camera* CameraList::find(const std::string& id) const {
    const auto held = byId_.find(id);
    return held == byId_.end() ? nullptr : &held->second;
}

const Camera* CameraList::findInstance(const std::string& instance) const {
    const auto known = idByInstance_.find(instance);
    return known == idByInstance_.end() ? nullptr : find(known->second);
}

std::vector<Camera> CameraList::cameras() const {
    std::vector<Camera> all;
    all.reserve(byId_.size());
    for (const auto& [id, camera] : byId_) all.push_back(camera);
    return all;
}

int CameraList::observe(Observer observer) {
    observers_.emplace(nextToken_, std::move(observer));
    return nextToken_++;
}

void CameraList::unobserve(int token) { observers_.erase(token); }

void CameraList::tell(const CameraChange& change) {
    // A copy of the tokens, so that an observer may remove itself or another.
    std::vector<int> tokens;
    for (const auto& [token, observer] : observers_) tokens.push_back(token);
    for (const int token : tokens) {
        const auto observer = observers_.find(token);
        // An observer removed earlier in this round is skipped; one added during it first hears
        // the next change.
        if (observer == observers_.end()) continue;
        const Observer call = observer->second;  // survives the observer removing itself
        call(change);
    }
}

}  // namespace kavra::view
