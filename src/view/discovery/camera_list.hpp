// The cameras found now, by id, on the event loop. Whatever finds cameras (Avahi or the
// built-in querier) puts and removes them here by instance name; whatever shows or
// connects to them reads the list and hears of each change from an observer, called on
// the loop right after the change.
#pragma once

#include "view/discovery/camera.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kavra::view {

struct CameraChange {
    enum class Kind { added, updated, removed };
    Kind kind;
    Camera camera;  // as it is now; as it was, for a removal
};

class CameraList {
public:
    using Observer = std::function<void(const CameraChange&)>;

    // Adds the camera, or updates the one with its instance name. The id is assigned
    // here (the given one is ignored) and kept across updates. Observers hear of it only
    // when something changed. Returns the id.
    std::string put(Camera camera);

    // Removes the camera with this instance name, if there is one.
    void remove(const std::string& instance);

    // Removes every camera, one change each.
    void clear();

    const Camera* find(const std::string& id) const;
    const Camera* findInstance(const std::string& instance) const;
    // In id order.
    std::vector<Camera> cameras() const;
    std::size_t size() const { return byId_.size(); }

    // Observers may read the list but not change it. Removing an observer from inside an
    // observer is fine.
    int observe(Observer observer);
    void unobserve(int token);

private:
    void tell(const CameraChange& change);

    std::map<std::string, Camera> byId_;
    std::map<std::string, std::string> idByInstance_;
    std::map<int, Observer> observers_;
    int nextToken_ = 1;
};

}  // namespace kavra::view
