#include "view/recording/recording_rig.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <map>
#include <sstream>
#include <stdexcept>

#include "support/stream_sockets.hpp"

namespace kavra::testing {

using namespace std::chrono_literals;

namespace {

// No system bus: discovery is the built-in querier, and the cameras answer through their
// own responders.
const std::map<std::string, std::string> noBus{{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/kavra-view-no-bus"}};

}  // namespace

Camera::Camera(const PeerLink& link, std::string hostname, std::uint16_t port)
    : link_(link), hostname_(std::move(hostname)), port_(port) {
    start();
}

void Camera::start() {
    // The old process has to go first, since the new one listens on the same port.
    process_.reset();
    // The inner shell sets the host name in its own UTS namespace, then becomes the camera: the
    // binary's path arrives as $0 and its options as $@.
    std::vector<std::string> args{
        "/bin/sh", "-c",
        "exec " + link_.inPeer("unshare --uts /bin/sh -c 'hostname " + hostname_ + " && exec \"$0\" \"$@\"' ") +
            KAVRA_BINARY + " -test -port " + std::to_string(port_)};
    process_ = std::make_unique<ServerProcess>(args, noBus);
}

bool Camera::announced(std::string& log) const {
    const bool done = process_->waitForErr(" Registered via internal bonjour handler\n", 30s);
    // The log is copied on success too, so it is there for any later message.
    log = process_->err();
    return done;
}

std::string Camera::id() const {
    std::string id = "kavra-" + hostname_;
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    return id;
}

std::unique_ptr<ServerProcess> startRecordingView(std::uint16_t port, const std::filesystem::path& directory,
                                                  const std::vector<std::string>& more,
                                                  const std::map<std::string, std::string>& environment) {
    std::vector<std::string> args{std::string(KAVRA_BUILD_DIR) + "/kavra-view", "-port", std::to_string(port),
                                  "-record", directory.string()};
    if (std::find(more.begin(), more.end(), "-keep-free") == more.end()) {
        args.push_back("-keep-free");
        args.push_back("0");
    }
    args.insert(args.end(), more.begin(), more.end());
    std::map<std::string, std::string> all = environment;
    all.insert(noBus.begin(), noBus.end());
    return std::make_unique<ServerProcess>(args, all);
}

HttpAnswer httpGet(std::uint16_t port, const std::string& target, std::chrono::milliseconds timeout) {
    const int fd = connectTo("127.0.0.1", port);
    if (fd < 0) return {};
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const Received got = readFor(fd, timeout);
    ::close(fd);
    const auto end = got.bytes.find("\r\n\r\n");
    if (end == std::string::npos) return {got.bytes, {}, got.closed};
    return {got.bytes.substr(0, end + 2), got.bytes.substr(end + 4), got.closed};
}

double probedSeconds(const std::filesystem::path& file) {
    const Outcome probe = runCommand("timeout 60 ffprobe -v error -select_streams v:0 -show_entries frame=pts_time "
                                     "-of csv=p=0 '" + file.string() + "' 2>/dev/null");
    double first = -1, last = -1;
    std::istringstream lines(probe.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line == "N/A") continue;
        const double t = std::stod(line);
        if (first < 0) first = t;
        last = t;
    }
    return first < 0 ? 0 : last - first;
}

std::string foundLine(const Camera& camera) {
    std::string name = camera.id();
    // Swaps the six characters of "kavra-": the id kavra-cama is logged as kavra@cama.
    name.replace(0, 6, "kavra@");
    return " Camera found: " + name + " tcp://" + cameraAddress + ":" + std::to_string(camera.port()) + " as " +
           camera.id() + "\n";
}

RecordingDisk::RecordingDisk(int megabytes) {
    const Outcome mounted = runCommand("mount -t tmpfs -o size=" + std::to_string(megabytes) + "m kavra-recordings '" +
                                       path().string() + "' 2>&1");
    if (mounted.status != 0) throw std::runtime_error("mount: " + mounted.output);
}

// Runs before mountPoint_ is destroyed, so the tmpfs is detached first; -l detaches it even while
// files on it are open.
RecordingDisk::~RecordingDisk() { runCommand("umount -l '" + path().string() + "'"); }

bool RecordingDisk::setReadOnly(bool readOnly) {
    return runCommand(std::string("mount -o remount,") + (readOnly ? "ro" : "rw") + " '" + path().string() + "'")
               .status == 0;
}

StreamTap::StreamTap(const std::string& address, std::uint16_t port, const std::string& request)
    : fd_(connectTo(address, port)) {
    if (fd_ < 0) return;
    if (!request.empty()) ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    // Short waits, so that stop() is heard at once.
    const timeval wait{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    thread_ = std::thread([this] { run(); });
}

StreamTap::~StreamTap() {
    // The thread must have ended before the descriptor is closed, as it may still be in recv on
    // it.
    stop();
    if (fd_ >= 0) ::close(fd_);
}

void StreamTap::stop() {
    stopping_ = true;
    // The joinable check lets stop() be called twice, or with no thread.
    if (thread_.joinable()) thread_.join();
}

void StreamTap::run() {
    char buffer[65536];
    while (!stopping_) {
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        const auto at = Steady::now();
        if (got == 0) return;
        if (got < 0) {
            // A timeout only leads back to the check of stopping_.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return;
        }
        bytes_.append(buffer, static_cast<std::size_t>(got));
        // Ends are running totals: reads of 1000 and 500 bytes are noted as 1000 and 1500.
        reads_.push_back({bytes_.size(), at});
    }
}

}  // namespace kavra::testing
