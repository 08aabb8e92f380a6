// kavra-view: finds every Kavra camera on the LAN by DNS-SD and serves a web page that
// plays them all, or with -list prints the cameras it found within 3 s and exits.
// Start-up parses the flags, opens the HTTP port, creates the event loop, starts discovery
// on it (which fills the camera list) and the HTTP server, and announces the page on the
// LAN as the camera server announces its stream, so that http://HOST.local:PORT/ opens it
// from any machine; then the loop's thread runs everything while the main thread waits for
// good.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "shared/program/signal_watcher.hpp"
#include "shared/base/log.hpp"
#include "shared/distribution/listener.hpp"
#include "shared/program/descriptor_limit.hpp"
#include "shared/program/event_loop.hpp"
#include "shared/zeroconf/announcement.hpp"
#include "shared/zeroconf/host_name.hpp"
#include "shared/zeroconf/instance_name.hpp"
#include "view/camera_table.hpp"
#include "view/discovery/camera_list.hpp"
#include "view/discovery/discovery.hpp"
#include "view/http/http_server.hpp"
#include "view/http/site.hpp"
#include "view/record/recording.hpp"
#include "view/view_flags.hpp"

namespace {

using namespace kavra;
using namespace kavra::view;

// How long -list browses before it prints: Avahi answers from its cache at once; the
// built-in querier's first question goes out at once and responders answer within half a
// second, which leaves time for the questions about each instance's SRV, TXT and
// addresses.
constexpr auto listingTime = std::chrono::seconds(3);

// How long SIGTERM waits for the recorders' writer: it keeps up within milliseconds unless
// the disk is behind, and a service manager waits far longer before it kills.
constexpr auto recordingDrainBound = std::chrono::milliseconds(2000);

// This machine's name as the system reports it, which the http:// URLs name.
std::string thisHostName() { return fetchHostName().value_or("localhost"); }

// The name other machines reach this one by, which the http:// URLs name: the bare host
// name resolves nowhere else, and HOST.local wherever mDNS does (this program announces
// it when Avahi does not).
std::string lanHostName() {
    std::string name = thisHostName();
    if (name == "localhost") return name;
    return name.ends_with(".local") ? name : name + ".local";
}

// The page as a web service in DNS-SD: browsers and service lists find it as
// kavra-view@host, and path=/ says where on the port it is.
AnnouncedService pageService(std::uint16_t port) {
    const std::string host = announcedHostName();
    return {formInstanceName("kavra-view", host), "_http._tcp", port, {"path=/", "host=" + host}};
}

// A log line for each camera that comes, changes or goes, so that the journal tells
// what the page showed. A change that leaves the line and the host as they were (a record
// refreshed, an address behind the first one coming or going) is not worth a line: it
// would read as the same line again.
class CameraLog {
public:
    void operator()(const CameraChange& change) {
        const Camera& camera = change.camera;
        switch (change.kind) {
            case CameraChange::Kind::added:
                shown_[camera.id] = shown(camera);
                logEvent("Camera found:", camera.instance, cameraTcpUrl(camera, ZoneForm::plain), "as", camera.id);
                break;
            case CameraChange::Kind::updated: {
                std::string now = shown(camera);
                if (std::exchange(shown_[camera.id], now) == now) break;
                logEvent("Camera changed:", camera.instance, cameraTcpUrl(camera, ZoneForm::plain));
                break;
            }
            case CameraChange::Kind::removed:
                shown_.erase(camera.id);
                logEvent("Camera gone:", camera.instance);
                break;
        }
    }

private:
    static std::string shown(const Camera& camera) { return cameraTcpUrl(camera, ZoneForm::plain) + " " + camera.host; }

    std::map<std::string, std::string> shown_;  // camera id -> what its last line showed
};

// -list: the main thread runs the loop itself for the listing time, then prints. (The
// Avahi browser's thread, when there is a bus, posts to it meanwhile.)
int listCameras(boost::asio::io_context& loop, std::uint16_t port) {
    CameraList cameras;
    Discovery discovery(loop, cameras);
    boost::asio::steady_timer listed(loop, listingTime);
    listed.async_wait([&loop](const boost::system::error_code&) { loop.stop(); });
    loop.run();
    writeConsole(1, cameraTable(cameras.cameras(), lanHostName(), port));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Broken sockets are ordinary write errors; a broken console still ends the process.
    std::signal(SIGPIPE, SIG_IGN);

    ViewParseOutcome parsed = parseViewCommandLine(std::vector<std::string>(argv, argv + argc));
    if (parsed.exitWithUsage) {
        writeConsole(2, parsed.errorOutput);
        return 2;
    }
    const ViewCommandLine& flags = parsed.flags;
    const auto port = static_cast<std::uint16_t>(flags.port);  // 1 to 65535, checked by the parser

    // One thread runs every task and starts every socket and timer operation, as in the
    // server; the other threads only post to it.
    std::optional<boost::asio::io_context> loopHolder;
    if (std::optional<Error> failed = createEventLoop(loopHolder, BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO))
        fatal("Failed to create the event loop", *failed);
    boost::asio::io_context& loop = *loopHolder;

    if (flags.list) return listCameras(loop, port);

    // Every viewer costs a descriptor, and so does every watched camera.
    raiseDescriptorLimit();
    logEvent("Using port", port);

    // As the server's: a port that cannot be opened ends start-up before anything runs.
    ListenResult listening = openListener(port);
    if (!listening.socket) {
        tell(*listening.error);
        return 1;
    }
    boost::asio::ip::tcp::acceptor acceptor = watchListener(loop, listening);

    // These live as long as start-up, which never returns. Built before the loop's thread
    // starts, so still alone on the loop.
    CameraList cameras;
    CameraLog cameraLog;
    cameras.observe([&cameraLog](const CameraChange& change) { cameraLog(change); });
    Discovery discovery(loop, cameras, port);
    // Before the site, whose feeds write into it.
    std::optional<Recording> recording;
    Site site(loop.get_executor(), cameras, HostCheck(thisHostName(), flags.allowedHosts));
    site.feeds().onUnreachable([&discovery](const Camera& camera) { discovery.reconfirm(camera); });
    if (!flags.recordDirectory.empty()) {
        logEvent("Recording every camera into", flags.recordDirectory);
        RecordingSettings settings{flags.recordDirectory, {}, flags.retention};
        settings.bounds.segmentLength = std::chrono::duration_cast<Clock::duration>(flags.segmentLength);
        recording.emplace(loop.get_executor(), std::move(settings));
        site.recordings(recording->catalogue());
        site.feeds().recordInto(recording->store());
    }
    HttpServer server(site);
    server.serve(std::move(acceptor));

    // The threads of the process, every one started here:
    // - the main thread: start-up, the announcement's registration included, and then it
    //   waits for good;
    // - the event loop's thread: discovery, the camera list, the HTTP server and the mDNS
    //   responder, as coroutines and handlers;
    // - the Avahi browser's thread, only when there is a system bus: the blocking calls to
    //   the daemon, the daemon leaving and returning; it posts all of it to the loop;
    // - the announcement's D-Bus thread, only when there is a system bus, as in the server;
    // - the recorders' writer, only with -record: every write into a segment, so that a
    //   disk slow to take them holds back no live viewer; it posts failures to the loop;
    // - the signal watcher's thread: SIGTERM and SIGINT make the announcement say goodbye
    //   before the signal ends the process.
    std::thread eventLoop;
    if (std::optional<Error> failed = startLoopThread(eventLoop, loop))
        fatal("Failed to start the event loop's thread", *failed);

    Announcement announcement(loop, pageService(port));
    // Before SIGTERM ends the process, the recorders' writer gets what it holds into the
    // segments, within a bound: the files stay as a crash leaves them (repaired at the next
    // start), but nothing handed over is lost unless the disk cannot take it in time.
    SignalWatcher signals({[&announcement, &recording] {
                               announcement.sayGoodbye(goodbyeBound);
                               if (recording) recording->store().writer().drainFor(recordingDrainBound);
                           },
                           {}});
    if (std::optional<Error> failed = signals.start()) fatal("Failed to start the signal watcher's thread", *failed);
    announcement.start();
    for (;;) ::pause();
}
