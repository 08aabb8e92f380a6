// The tasks of the process, for debug mode's dump: every task enters itself for as long
// as it runs, with a name and a way to say what it is waiting on. Used only on the event
// loop's thread, so the dump is one consistent snapshot and nothing needs a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>

namespace kavra {

class TaskRegistry {
    struct Entry {
        std::uint64_t id;
        std::string name;
        std::function<std::string()> describe;
    };

public:
    // Keeps a task entered while it lives; leaves the registry when destroyed.
    class Membership {
    public:
        Membership() = default;
        Membership(TaskRegistry* registry, std::list<Entry>::iterator entry) : registry_(registry), entry_(entry) {}
        Membership(Membership&& other) noexcept : registry_(other.registry_), entry_(other.entry_) {
            other.registry_ = nullptr;
        }
        Membership& operator=(Membership&& other) noexcept {
            if (this != &other) {
                leave();
                registry_ = other.registry_;
                entry_ = other.entry_;
                other.registry_ = nullptr;
            }
            return *this;
        }
        ~Membership() { leave(); }

    private:
        void leave() {
            if (registry_) registry_->entries_.erase(entry_);
            registry_ = nullptr;
        }
        TaskRegistry* registry_ = nullptr;
        std::list<Entry>::iterator entry_{};
    };

    // Ids start after the ones the caller keeps for tasks outside the loop (start-up is 1).
    explicit TaskRegistry(std::uint64_t firstId = 2) : nextId_(firstId) {}

    Membership enter(std::string name, std::function<std::string()> describe) {
        entries_.push_back(Entry{nextId_++, std::move(name), std::move(describe)});
        return Membership(this, std::prev(entries_.end()));
    }

    // One paragraph per task, in the order they were entered:
    // "task 7 [connection handler]:\n\twriting a chunk; peer ...\n\n".
    std::string dump() const {
        std::string text;
        for (const auto& entry : entries_) text += headed(entry.id, entry.name, entry.describe());
        return text;
    }

    static std::string headed(std::uint64_t id, const std::string& name, const std::string& state) {
        return "task " + std::to_string(id) + " [" + name + "]:\n\t" + state + "\n\n";
    }

    std::size_t size() const { return entries_.size(); }

private:
    std::list<Entry> entries_;
    std::uint64_t nextId_;
};

// Enters a task when a registry is given; a no-op membership otherwise.
inline TaskRegistry::Membership enterTask(TaskRegistry* registry, std::string name,
                                          std::function<std::string()> describe) {
    if (!registry) return {};
    return registry->enter(std::move(name), std::move(describe));
}

}  // namespace kavra
