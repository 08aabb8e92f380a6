// What the system tests of recording run: real `kavra -test` cameras on the far side of a
// veth link (one network namespace, a UTS namespace each, so host names of their own),
// the built kavra-view recording on this side into a small tmpfs of the test's own mount
// namespace, and a plain TCP reader of a camera that notes when each byte came. Only
// inside the private namespaces of kavra_test(... NETNS).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/zeroconf/mdns/peer_link.hpp"
#include "support/files.hpp"
#include "support/server_process.hpp"

namespace kavra::testing {

using Steady = std::chrono::steady_clock;

// The cameras' side of the link: 10.77.0.2.
inline const std::string cameraAddress = "10.77.0.2";

// A camera named `hostname` (its id kavra-HOSTNAME in lower case) on `port`, announced
// through its own responder; started when made, SIGKILLed when it goes.
class Camera {
public:
    Camera(const PeerLink& link, std::string hostname, std::uint16_t port);
    // Waits until it has announced itself; false after the timeout, with its log in `log`.
    bool announced(std::string& log) const;
    void kill() { process_.reset(); }
    void start();
    std::string id() const;
    std::uint16_t port() const { return port_; }

private:
    const PeerLink& link_;
    std::string hostname_;
    std::uint16_t port_;
    std::unique_ptr<ServerProcess> process_;
};

// kavra-view -port PORT -record DIR, with discovery by its built-in querier. With no
// floor of free space (-keep-free 0): the default's gibibyte is more than the test's
// tmpfs holds, and these tests are about writing, not about what is kept.
// `more` flags follow (-segment 10s); a -keep-free among them replaces the 0. `environment`
// adds to the test's own.
std::unique_ptr<ServerProcess> startRecordingView(std::uint16_t port, const std::filesystem::path& directory,
                                                  const std::vector<std::string>& more = {},
                                                  const std::map<std::string, std::string>& environment = {});

// A GET to kavra-view on 127.0.0.1:`port`: the response's head and what followed it, until
// the connection closed or `timeout` passed.
struct HttpAnswer {
    std::string head;
    std::string body;
    bool closed = false;
    std::string status() const { return head.substr(0, head.find("\r\n")); }
};
HttpAnswer httpGet(std::uint16_t port, const std::string& target, std::chrono::milliseconds timeout);

// The duration of what ffprobe reads in `file`, from its first video frame to its last; 0
// when it reads none.
double probedSeconds(const std::filesystem::path& file);

// The log line kavra-view writes when it finds `camera`.
std::string foundLine(const Camera& camera);

// A tmpfs of `megabytes` mounted on a new directory; unmounted when it goes.
class RecordingDisk {
public:
    explicit RecordingDisk(int megabytes = 64);
    ~RecordingDisk();
    RecordingDisk(const RecordingDisk&) = delete;
    RecordingDisk& operator=(const RecordingDisk&) = delete;

    const std::filesystem::path& path() const { return mountPoint_.path(); }
    // Remounts it read-only or read-write; false when mount fails.
    bool setReadOnly(bool readOnly);

private:
    TempDir mountPoint_;
};

// A plain TCP reader of a camera, or of kavra-view after `request`: every byte it sent, and
// when each read brought its bytes.
class StreamTap {
public:
    StreamTap(const std::string& address, std::uint16_t port, const std::string& request = {});
    ~StreamTap();
    StreamTap(const StreamTap&) = delete;
    StreamTap& operator=(const StreamTap&) = delete;

    bool connected() const { return fd_ >= 0; }
    void stop();

    struct Read {
        std::size_t end;  // bytes received so far, this read's included
        Steady::time_point at;
    };
    // After stop().
    const std::string& bytes() const { return bytes_; }
    const std::vector<Read>& reads() const { return reads_; }

private:
    void run();

    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::string bytes_;
    std::vector<Read> reads_;
    std::thread thread_;
};

// Waits until `done` holds, polling every 200 ms; false after the timeout.
template <typename Done>
bool waitFor(Done done, std::chrono::milliseconds timeout) {
    const auto deadline = Steady::now() + timeout;
    while (!done()) {
        if (Steady::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

}  // namespace kavra::testing
