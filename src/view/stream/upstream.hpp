// The one TCP connection to one camera, however many viewers watch it: a task on the
// event loop that connects to the camera's addresses (only those discovery found, in
// order, each with a connect time-out), reads the stream, cuts it into chunks of whole
// packets, keeps what a new viewer needs first (StreamStart) and hands every chunk to
// its sink (the camera's hub). When the stream ends or fails it says "reconnecting" and
// tries again after a back-off that doubles from firstBackoff up to longestBackoff, and
// starts again from firstBackoff after a connection that delivered bytes; it says "live"
// as soon as bytes flow again. A camera that moved gets its new addresses with moveTo(),
// which also ends a back-off that is under way.
//
// A camera sends many packets a second, so a connection that brings nothing for
// silenceTimeout has lost its path (a link that went down, a reset that never came): it
// is closed and tried again like one that ended, and what was kept of its stream goes
// with it, so that no viewer is given old pictures as live. TCP keepalive with short
// timers is a second guard. After failuresBeforeDoubt rounds in a row that brought no
// bytes, and after each as many more, onUnreachable is told, so that discovery can ask
// whether the camera is still there.
//
// Everything runs on the loop's thread: the state observer and the sink are called
// there, and may call stop(). stop() closes the socket and ends the task; neither the
// sink nor the observer is called after it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "shared/base/chunk_sink.hpp"
#include "shared/base/clock.hpp"

namespace kavra::view {

class StreamStart;
struct UpstreamLink;

// connecting: no bytes yet since start(). The web side shows connecting as
// "reconnecting" too: the camera is wanted and not yet playing.
enum class UpstreamState { connecting, live, reconnecting };

std::string_view stateName(UpstreamState state);

struct UpstreamTiming {
    Clock::duration connectTimeout = std::chrono::seconds(3);
    Clock::duration firstBackoff = std::chrono::milliseconds(250);
    Clock::duration longestBackoff = std::chrono::seconds(5);
    Clock::duration silenceTimeout = std::chrono::seconds(3);
    int failuresBeforeDoubt = 2;
};

class Upstream {
public:
    using StateObserver = std::function<void(UpstreamState)>;
    using DoubtObserver = std::function<void()>;

    Upstream(boost::asio::any_io_executor executor, std::vector<boost::asio::ip::address> addresses,
             std::uint16_t port, ChunkSink& sink, StateObserver onState, UpstreamTiming timing = {});
    ~Upstream();
    Upstream(const Upstream&) = delete;
    Upstream& operator=(const Upstream&) = delete;

    void start();
    void stop();

    // Used from the next connection on; a connection that is open stays.
    void moveTo(std::vector<boost::asio::ip::address> addresses, std::uint16_t port);

    UpstreamState state() const;
    // What the current connection's stream has kept for a new viewer.
    const StreamStart& streamStart() const;

    // Called on the loop after repeated failures to reach the camera; may call stop().
    void onUnreachable(DoubtObserver observer);

private:
    std::shared_ptr<UpstreamLink> link_;
};

}  // namespace kavra::view
