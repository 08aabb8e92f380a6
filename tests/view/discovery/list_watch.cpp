/*
 * Drives an event loop in short slices until a test's condition holds, and turns cameras into text
 * for failure messages, with one line format behind both ways of printing.
 */
#include "list_watch.hpp"

namespace kavra::view {

bool runUntil(boost::asio::io_context& loop, const std::function<bool()>& done,
              std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so one met during the last slice still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // A context that ran out of work stays stopped, and run_for would then return at once
        // without running later handlers.
        loop.restart();
        loop.run_for(std::chrono::milliseconds(20));
    }
    return true;
}

namespace {

std::string line(const Camera& c) {
    std::string text = c.id + " " + c.instance + " host=" + c.host + " target=" + c.target + " port=" + std::to_string(c.port);
    for (const auto& a : c.addresses) text += " " + a.to_string();
    return text;
}

}  // namespace

std::string describe(const CameraList& list) {
    std::string text;
    for (const Camera& c : list.cameras()) text += line(c) + "\n";
    return text.empty() ? "no cameras\n" : text;
}

void PrintTo(const Camera& camera, std::ostream* out) { *out << line(camera); }

}  // namespace kavra::view
