// kavra-view's HTTP server on loopback inside a private network namespace, its loop on a
// thread of its own, and real peers: plain sockets that send exactly the bytes a case
// needs, ffprobe, and a camera stand-in that serves a stream a real pipeline made.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <netinet/in.h>
#include <poll.h>
#include <arpa/inet.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "support/stream_sockets.hpp"
#include "view/stream/packet_framer.hpp"
#include "view/discovery/camera_list.hpp"
#include "view/http/fake_camera.hpp"
#include "view/http/http_server.hpp"
#include "view/http/site.hpp"
#include "view/stream/stream_test_support.hpp"

namespace kavra::view::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using kavra::testing::connectTo;
using kavra::testing::readFor;
using kavra::testing::readNow;
using kavra::testing::Received;

constexpr std::size_t packet = 188;

// A stream from a real pipeline, made once for all the tests: 2 s of the test picture.
const std::string& cameraStream() {
    static const std::string stream = [] {
        static kavra::testing::TempDir dir;
        return encodeTestStream(dir.file("camera.ts"), 50);
    }();
    return stream;
}

struct Reply {
    std::string head;  // status line and headers
    std::string body;
    bool closed = false;
    std::string status() const { return head.substr(0, head.find("\r\n")); }
};

Reply replyOf(const Received& got) {
    Reply reply;
    const std::size_t end = got.bytes.find("\r\n\r\n");
    reply.head = got.bytes.substr(0, end == std::string::npos ? got.bytes.size() : end + 2);
    if (end != std::string::npos) reply.body = got.bytes.substr(end + 4);
    reply.closed = got.closed;
    return reply;
}

bool sendAll(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads until `bytes` have come, the peer closes, or `timeout` passes.
Received readAtLeast(int fd, std::size_t bytes, std::chrono::milliseconds timeout) {
    Received got;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (got.bytes.size() < bytes && !got.closed && std::chrono::steady_clock::now() < end) {
        pollfd ready{fd, POLLIN, 0};
        ::poll(&ready, 1, 10);
        Received now = readNow(fd);
        got.bytes += now.bytes;
        got.closed = now.closed;
        got.reset = now.reset;
    }
    return got;
}

std::string getRequest(const std::string& target, const std::string& host, const std::string& method = "GET") {
    return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: test\r\n\r\n";
}

class ViewServerTest : public ::testing::Test {
protected:
    ~ViewServerTest() override {
        stopLoop();
        for (int fd : fds) ::close(fd);
    }

    // Runs `step` on the loop and waits for it.
    template <class Step>
    auto onLoop(Step step) {
        std::packaged_task<decltype(step())()> task(std::move(step));
        auto result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }

    void start(ServerLimits limits = {}, FeedTiming timing = {}, Clock::duration keepAlive = 15s) {
        timing.linger = timing.linger == FeedTiming{}.linger ? 300ms : timing.linger;
        site.emplace(io.get_executor(), cameras, HostCheck("viewhost", {"wall.example"}), timing, keepAlive);
        server.emplace(*site, limits);
        tcp::acceptor acceptor(io, tcp::v6());
        acceptor.set_option(asio::ip::v6_only(false));
        acceptor.bind({asio::ip::address_v6::any(), 0});
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        host = "127.0.0.1:" + std::to_string(port);
        server->serve(std::move(acceptor));
        loopThread = std::thread([this] { io.run(); });
    }

    // The loop stops first: no handler runs after, so the server and the site go with
    // nothing under way that could still reach them.
    void stopLoop() {
        if (!loopThread.joinable()) return;
        work.reset();
        io.stop();
        loopThread.join();
        server.reset();
        site.reset();
    }

    // Waits until `done`, asked on the loop, holds.
    bool loopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!onLoop(done)) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::string addCamera(const std::string& instance, std::uint16_t cameraPort) {
        return onLoop([&] {
            Camera camera;
            camera.instance = instance;
            camera.host = "camhost";
            camera.target = "camhost.local";
            camera.addresses = {asio::ip::make_address("127.0.0.1")};
            camera.port = cameraPort;
            return cameras.put(camera);
        });
    }

    int connect(int receiveBuffer = 0) {
        const int fd = connectTo("127.0.0.1", port, receiveBuffer);
        EXPECT_GE(fd, 0);
        fds.push_back(fd);
        return fd;
    }

    // One request, its whole answer.
    Reply exchange(const std::string& request, std::chrono::milliseconds timeout = 5s) {
        const int fd = connect();
        sendAll(fd, request);
        return replyOf(readFor(fd, timeout));
    }

    std::size_t upstreams() {
        return onLoop([this] { return site->feeds().upstreams(); });
    }

    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
    CameraList cameras;
    std::optional<Site> site;
    std::optional<HttpServer> server;
    std::thread loopThread;
    std::uint16_t port = 0;
    std::string host;
    std::vector<int> fds;
};

// Every request that is not one of the fixed routes, with the right Host and method, gets
// its error and nothing else: no camera is connected to.
TEST_F(ViewServerTest, RoutesAndTheirErrors) {
    FakeCamera camera(cameraStream(), 4096, 10ms);
    start();
    const std::string id = addCamera("kavra@camhost", camera.port());
    ASSERT_EQ(id, "kavra-camhost");
    const std::string portText = ":" + std::to_string(port);
    struct Case {
        std::string request;
        std::string status;
        std::string contentType;  // when the answer has a body
    };
    const std::string live = "/cameras/" + id + "/live.ts";
    const Case cases[] = {
        {getRequest("/", host), "HTTP/1.1 200 OK", "text/html"},
        {getRequest("/wall.js", host), "HTTP/1.1 200 OK", "text/javascript"},
        {getRequest("/wall.css", host), "HTTP/1.1 200 OK", "text/css"},
        {getRequest("/mpegts.js", host), "HTTP/1.1 200 OK", "text/javascript"},
        {getRequest("/licenses/mpegts.js.txt", host), "HTTP/1.1 200 OK", "text/plain"},
        {getRequest("/cameras", host), "HTTP/1.1 200 OK", "application/json"},
        {getRequest("/", "localhost" + portText), "HTTP/1.1 200 OK", "text/html"},
        {getRequest("/", "[::1]" + portText), "HTTP/1.1 200 OK", "text/html"},
        {getRequest("/", "viewhost" + portText), "HTTP/1.1 200 OK", "text/html"},
        {getRequest("/", "ViewHost.local" + portText), "HTTP/1.1 200 OK", "text/html"},
        {getRequest("/", "wall.example"), "HTTP/1.1 200 OK", "text/html"},
        {"GET / HTTP/1.0\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 200 OK", "text/html"},
        // Unknown routes, traversal, and cameras that do not exist.
        {getRequest("/nothing", host), "HTTP/1.1 404 Not Found", "text/plain"},
        {getRequest("/index.html", host), "HTTP/1.1 404 Not Found", "text/plain"},
        {getRequest("/../etc/passwd", host), "HTTP/1.1 404 Not Found", "text/plain"},
        {getRequest("/%2e%2e/%2e%2e/etc/passwd", host), "HTTP/1.1 404 Not Found", "text/plain"},
        {getRequest("/cameras/..%2f..%2fetc", host), "HTTP/1.1 404 Not Found", "text/plain"},
        {getRequest("/cameras/..%2f..%2fetc/live.ts", host), "HTTP/1.1 404 Not Found", "text/plain"},
        {getRequest("/cameras/../../etc/passwd", host), "HTTP/1.1 404 Not Found", "text/plain"},
        {getRequest("/cameras/nosuch/live.ts", host), "HTTP/1.1 404 Not Found", "text/plain"},
        {getRequest("/cameras/nosuch/live.ws", host), "HTTP/1.1 404 Not Found", "text/plain"},
        {getRequest("/cameras/" + id, host), "HTTP/1.1 404 Not Found", "text/plain"},
        {getRequest("/cameras/" + id + "/live.ts/../../x", host), "HTTP/1.1 404 Not Found", "text/plain"},
        {getRequest("http://127.0.0.1/cameras", host), "HTTP/1.1 404 Not Found", "text/plain"},
        // Other methods.
        {getRequest("/", host, "POST"), "HTTP/1.1 405 Method Not Allowed", "text/plain"},
        {"POST /cameras HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 405 Method Not Allowed",
         "text/plain"},
        {getRequest(live, host, "PUT"), "HTTP/1.1 405 Method Not Allowed", "text/plain"},
        {getRequest("/", host, "DELETE"), "HTTP/1.1 405 Method Not Allowed", "text/plain"},
        {getRequest("*", host, "OPTIONS"), "HTTP/1.1 405 Method Not Allowed", "text/plain"},
        {getRequest("/", host, "CONNECT"), "HTTP/1.1 405 Method Not Allowed", "text/plain"},
        // Hosts that are not this machine's (DNS rebinding).
        {getRequest("/", "attacker.example"), "HTTP/1.1 403 Forbidden", "text/plain"},
        {getRequest("/cameras", "attacker.example" + portText), "HTTP/1.1 403 Forbidden", "text/plain"},
        {getRequest(live, "attacker.example" + portText), "HTTP/1.1 403 Forbidden", "text/plain"},
        {getRequest("/cameras/" + id + "/live.ws", "viewhost.attacker.example"), "HTTP/1.1 403 Forbidden", "text/plain"},
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 403 Forbidden", "text/plain"},
        {"GET / HTTP/1.1\r\nHost: " + host + "\r\nHost: attacker.example\r\n\r\n", "HTTP/1.1 403 Forbidden",
         "text/plain"},
        {"GET / HTTP/1.1\r\nHost: " + host + "\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 403 Forbidden", "text/plain"},
        // Not HTTP, or a WebSocket route without the upgrade.
        {"HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request", "text/plain"},
        {"GET /\r\n\r\n", "HTTP/1.1 400 Bad Request", "text/plain"},
        {getRequest("/cameras/" + id + "/live.ws", host), "HTTP/1.1 400 Bad Request", "text/plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const Reply reply = exchange(c.request);
        EXPECT_EQ(reply.status(), c.status);
        EXPECT_TRUE(reply.closed);
        EXPECT_NE(reply.head.find("Content-Type: " + c.contentType), std::string::npos) << reply.head;
        EXPECT_NE(reply.head.find("\r\nConnection: close\r\n"), std::string::npos) << reply.head;
        const std::size_t length = reply.head.find("Content-Length: ");
        ASSERT_NE(length, std::string::npos) << reply.head;
        EXPECT_EQ(std::stoul(reply.head.substr(length + 16)), reply.body.size());
    }
    // HEAD: the same head, no body; for a stream too, and no camera connected to.
    for (const std::string& target : {std::string("/"), std::string("/cameras"), live, std::string("/nothing")}) {
        SCOPED_TRACE(target);
        const Reply get = exchange(getRequest(target == live ? "/cameras" : target, host));
        const Reply head = exchange(getRequest(target, host, "HEAD"));
        EXPECT_TRUE(head.body.empty());
        EXPECT_TRUE(head.closed);
        if (target == live) {
            EXPECT_NE(head.head.find("Content-Type: video/mp2t"), std::string::npos) << head.head;
        } else {
            EXPECT_EQ(head.head, get.head);
        }
    }
    EXPECT_EQ(camera.accepted(), 0);
    EXPECT_EQ(upstreams(), 0u);
}

// Request line and headers over 8 KiB are refused, however they are made up.
TEST_F(ViewServerTest, OversizedRequestsAreRefused) {
    start();
    struct Case {
        const char* name;
        std::string request;
    };
    const Case cases[] = {
        {"a long header", "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n"},
        {"many headers", [&] {
             std::string r = "GET / HTTP/1.1\r\nHost: " + host + "\r\n";
             for (int i = 0; i < 600; ++i) r += "X-" + std::to_string(i) + ": 123456789\r\n";
             return r + "\r\n";
         }()},
        {"a long target", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"},
        {"no end in sight", "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Big: " + std::string(20000, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = exchange(c.request);
        EXPECT_EQ(reply.status(), "HTTP/1.1 431 Request Header Fields Too Large");
        EXPECT_TRUE(reply.closed);
    }
    // Just under the limit is fine.
    std::string request = "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Pad: ";
    request += std::string(8192 - request.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(request.size(), 8192u);
    EXPECT_EQ(exchange(request).status(), "HTTP/1.1 200 OK");
}

// A client that has not sent its whole request within the time is closed, with no answer,
// however it trickles; one that sent it in time is answered.
TEST_F(ViewServerTest, SlowSendersAreClosed) {
    constexpr auto requestTime = 400ms;
    start(ServerLimits{512, 8192, requestTime});
    struct Case {
        const char* name;
        std::string first;                  // sent at once
        std::string trickle;                // then a byte every 50 ms
    };
    const Case cases[] = {
        {"sends nothing", "", ""},
        {"stops in the request line", "GET / HT", ""},
        {"stops in the headers", "GET / HTTP/1.1\r\nHost: " + host + "\r\n", ""},
        {"trickles", "GET / HTTP/1.1\r\nHost: " + host + "\r\n", std::string(200, 'X')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connect();
        const auto begun = std::chrono::steady_clock::now();
        sendAll(fd, c.first);
        Received got;
        for (char byte : c.trickle) {
            if (!sendAll(fd, std::string(1, byte))) break;
            got = readAtLeast(fd, 1, 50ms);
            if (got.closed || !got.bytes.empty()) break;
        }
        if (!got.closed) got = readFor(fd, 5s);
        const auto took = std::chrono::steady_clock::now() - begun;
        EXPECT_TRUE(got.closed);
        EXPECT_EQ(got.bytes, "");
        EXPECT_GE(took, requestTime);
        EXPECT_LT(took, requestTime + 2s);
    }
    const int fd = connect();
    sendAll(fd, "GET / HTTP/1.1\r\n");
    std::this_thread::sleep_for(requestTime / 2);
    sendAll(fd, "Host: " + host + "\r\n\r\n");
    EXPECT_EQ(replyOf(readFor(fd, 5s)).status(), "HTTP/1.1 200 OK");
}

// Beyond the cap, a new connection is closed at once; once one goes, there is room again.
TEST_F(ViewServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
    start(ServerLimits{3, 8192, 10s});
    std::vector<int> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(connect());
    ASSERT_TRUE(loopUntil([this] { return server->sessions() == 3; }));
    const int refused = connect();
    const Received got = readFor(refused, 5s);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, "");
    // The ones taken are still served.
    sendAll(idle[0], getRequest("/cameras", host));
    EXPECT_EQ(replyOf(readFor(idle[0], 5s)).status(), "HTTP/1.1 200 OK");
    ASSERT_TRUE(loopUntil([this] { return server->sessions() == 2; }));
    EXPECT_EQ(exchange(getRequest("/cameras", host)).status(), "HTTP/1.1 200 OK");
}

// The blocks of an event stream, each up to its blank line, as they come.
class EventReader {
public:
    explicit EventReader(int fd) : fd_(fd) {}

    // The next block (the response's head first), or what came before `timeout` passed.
    std::string next(std::chrono::milliseconds timeout = 5s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::size_t blank = had_.find("\n\n");
            if (blank != std::string::npos) {
                std::string block = had_.substr(0, blank + 2);
                had_.erase(0, blank + 2);
                return block;
            }
            if (std::chrono::steady_clock::now() >= end) return std::exchange(had_, {});
            pollfd ready{fd_, POLLIN, 0};
            ::poll(&ready, 1, 10);
            const Received now = readNow(fd_);
            had_ += now.bytes;
            if (now.closed) return std::exchange(had_, {});
        }
    }

    // The next block that is not a keep-alive comment.
    std::string nextEvent() {
        std::string block = next();
        while (block == keepAlive) block = next();
        return block;
    }

    static constexpr std::string_view keepAlive = ": keep-alive\n\n";

private:
    int fd_;
    std::string had_;
};

// The list as JSON, and as events: one at once, one after each change, and a comment
// between them to keep the connection alive.
TEST_F(ViewServerTest, TheCameraListAndItsEvents) {
    start({}, {}, 300ms);
    addCamera("kavra@camhost", 12345);
    const Reply list = exchange(getRequest("/cameras", host));
    EXPECT_EQ(list.body,
              R"({"cameras":[{"id":"kavra-camhost","name":"kavra@camhost","host":"camhost","addresses":["127.0.0.1"],)"
              R"("port":12345,"state":"idle","tcp":"tcp://127.0.0.1:12345","http":"/cameras/kavra-camhost/live.ts",)"
              R"("ws":"/cameras/kavra-camhost/live.ws","recorded":false,"oldest":null,"newest":null}]})");

    const int fd = connect();
    sendAll(fd, getRequest("/cameras/events", host));
    EventReader events(fd);
    // The head ends in "\r\n\r\n": it comes in one block with the first event.
    const Reply first = replyOf(Received{events.next(), false, false});
    EXPECT_EQ(first.status(), "HTTP/1.1 200 OK");
    EXPECT_NE(first.head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << first.head;
    EXPECT_NE(first.head.find("Cache-Control: no-store\r\n"), std::string::npos) << first.head;
    EXPECT_EQ(first.head.find("Content-Length"), std::string::npos) << first.head;
    EXPECT_EQ(first.body, "event: cameras\ndata: " + list.body + "\n\n");

    addCamera("kavra@other", 23456);
    const std::string added = events.nextEvent();
    EXPECT_TRUE(added.starts_with("event: cameras\ndata: {\"cameras\":[")) << added;
    EXPECT_NE(added.find("\"id\":\"kavra-other\""), std::string::npos) << added;
    EXPECT_NE(added.find("\"id\":\"kavra-camhost\""), std::string::npos) << added;

    EXPECT_EQ(events.next(), EventReader::keepAlive);
    onLoop([this] { cameras.remove("kavra@other"); });
    EXPECT_EQ(events.nextEvent(), "event: cameras\ndata: " + list.body + "\n\n");
}

// While recorded, a camera that leaves stays in the list as "left", the same in /cameras
// and in the events, until the last of its recordings goes.
TEST_F(ViewServerTest, ARecordedCameraThatLeftStaysListed) {
    kavra::testing::TempDir recordings;
    const std::string stem = recordings.path().string() + "/kavra-camhost/kavra-camhost_20261217T210000.000Z";
    std::filesystem::create_directory(recordings.path() / "kavra-camhost");
    std::ofstream(stem + ".ts") << std::string(packet, 'G');
    std::ofstream(stem + ".idx") << "k 0 1797541200000\ne 188 1797541230000\n";
    RecordingCatalogue catalogue(recordings.path().string());
    ASSERT_EQ(catalogue.load(), 1u);
    start({}, {}, 300ms);
    onLoop([&] { site->recordings(catalogue); });
    addCamera("kavra@camhost", 12345);
    const std::string recorded = R"("recorded":true,"oldest":"2026-12-17T21:00:00Z","newest":"2026-12-17T21:00:30Z")";
    EXPECT_NE(exchange(getRequest("/cameras", host)).body.find(recorded), std::string::npos);

    const int fd = connect();
    sendAll(fd, getRequest("/cameras/events", host));
    EventReader events(fd);
    events.next();
    onLoop([this] { cameras.remove("kavra@camhost"); });
    const std::string left = events.nextEvent();
    const std::string list = exchange(getRequest("/cameras", host)).body;
    EXPECT_EQ(list, R"({"cameras":[{"id":"kavra-camhost","name":"kavra-camhost","host":"","addresses":[],"port":0,)"
                    R"("state":"left","tcp":"","http":"","ws":"","recorded":false,)"
                    R"("oldest":"2026-12-17T21:00:00Z","newest":"2026-12-17T21:00:30Z"}]})");
    EXPECT_EQ(left, "event: cameras\ndata: " + list + "\n\n");
    // No live stream of a camera that is not there.
    EXPECT_EQ(exchange(getRequest("/cameras/kavra-camhost/live.ts", host)).status(), "HTTP/1.1 404 Not Found");

    onLoop([&] { catalogue.forget(stem + ".ts"); });
    EXPECT_EQ(events.nextEvent(), "event: cameras\ndata: {\"cameras\":[]}\n\n");
    stopLoop();  // before the catalogue goes
}

// Whether `body` is the camera's stream without a gap: past its first two packets (the
// tables a new viewer gets first), a run of the stream as the camera sends it, round and
// round from wherever it was when the viewer joined.
::testing::AssertionResult continuous(const std::string& body, const std::string& source) {
    const std::size_t from = 2 * packet;
    if (body.size() < from + 16 * packet) return ::testing::AssertionFailure() << "only " << body.size() << " bytes";
    const std::string doubled = source + source;
    const std::size_t found = doubled.find(body.substr(from, 16 * packet));
    if (found == std::string::npos) return ::testing::AssertionFailure() << "not the camera's bytes";
    std::size_t at = found % source.size();
    for (std::size_t i = from; i < body.size();) {
        const std::size_t run = std::min(body.size() - i, source.size() - at);
        if (body.compare(i, run, source, at, run) != 0) {
            return ::testing::AssertionFailure() << "a gap or other bytes after " << i << " of " << body.size();
        }
        i += run;
        at = (at + run) % source.size();
    }
    return ::testing::AssertionSuccess();
}

// What a new viewer gets first: the PAT, the PMT, then the start of a video PES.
void expectQuickStart(const std::string& body) {
    ASSERT_GE(body.size(), 3 * packet);
    EXPECT_EQ(body[0], 0x47);
    EXPECT_EQ(pidAt(body, 0), 0);
    EXPECT_EQ(tableIdAt(body, 0), 0u);
    EXPECT_EQ(tableIdAt(body, packet), 2u);
    EXPECT_TRUE(unitStartAt(body, 2 * packet));
    EXPECT_NE(pidAt(body, 2 * packet), 0);
    EXPECT_NE(pidAt(body, 2 * packet), pidAt(body, packet));
}

std::string output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// A camera's stream over HTTP: ffprobe reads it; a viewer that joins while another watches
// starts with the tables and a key frame and then has the camera's bytes without a gap;
// the state shows live; and once nobody watches, the upstream closes.
TEST_F(ViewServerTest, LiveTsIsTheCamerasStream) {
    ASSERT_FALSE(cameraStream().empty()) << "the pipeline made no stream";
    FakeCamera camera(cameraStream(), 8192, 10ms);
    start();
    const std::string id = addCamera("kavra@camhost", camera.port());
    const std::string url = "http://" + host + "/cameras/" + id + "/live.ts";

    const std::string probed =
        output("timeout 30 ffprobe -v error -select_streams v -show_entries stream=codec_name -of csv=p=0 " + url);
    EXPECT_TRUE(probed.starts_with("h264\n")) << probed;

    const int first = connect();
    sendAll(first, getRequest("/cameras/" + id + "/live.ts", host));
    const Reply head = replyOf(readAtLeast(first, 100 * packet, 10s));
    EXPECT_EQ(head.head,
              "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nCache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\nConnection: close\r\n");
    EXPECT_NE(exchange(getRequest("/cameras", host)).body.find("\"state\":\"live\""), std::string::npos);

    const int second = connect();
    sendAll(second, getRequest("/cameras/" + id + "/live.ts", host));
    std::string body;
    for (const auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
        body += readAtLeast(second, 1, 100ms).bytes;
        readNow(first);
    }
    body = replyOf(Received{body, false, false}).body;
    expectQuickStart(body);
    EXPECT_TRUE(continuous(body, cameraStream()));

    ::close(first);
    ::close(second);
    fds.clear();
    ASSERT_TRUE(loopUntil([this] { return site->feeds().upstreams() == 0; }));
    EXPECT_NE(exchange(getRequest("/cameras", host)).body.find("\"state\":\"idle\""), std::string::npos);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (camera.open() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(camera.open(), 0);
}

// 200 viewers of one camera: one connection to the camera; a viewer that stops reading is
// dropped, and every other one has the stream without a gap, before and after.
TEST_F(ViewServerTest, TwoHundredViewersOneUpstreamAStalledOneDropped) {
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer one instrumented thread cannot read 199 streams as fast as the
    // instrumented server sends them, so readers that keep up in any other build fall
    // behind and are dropped too. The plain and AddressSanitizer builds run it.
    GTEST_SKIP() << "a load test: too slow under ThreadSanitizer to keep 199 readers up";
#endif
    // About 1.6 Mbit/s, a camera's rate: fast enough to fill the stalled viewer's buffers
    // within seconds, slow enough that 199 viewers read by one thread keep up under the
    // sanitizers and qemu too (at 8 Mbit/s they did not, and were dropped with it).
    FakeCamera camera(cameraStream(), 4096, 20ms);
    start();
    const std::string id = addCamera("kavra@camhost", camera.port());
    const std::string request = getRequest("/cameras/" + id + "/live.ts", host);
    const int stalled = connect(4096);
    sendAll(stalled, request);
    std::vector<int> readers;
    for (int i = 0; i < 199; ++i) {
        readers.push_back(connect());
        sendAll(readers.back(), request);
    }
    auto viewers = [this, id] { return onLoop([&] { return site->feeds().feedOf(id)->viewers(); }); };
    std::map<int, std::string> got;
    std::vector<pollfd> polled;
    for (int fd : readers) polled.push_back({fd, POLLIN, 0});
    auto readAll = [&](std::chrono::milliseconds time) {
        for (const auto end = std::chrono::steady_clock::now() + time; std::chrono::steady_clock::now() < end;) {
            ::poll(polled.data(), polled.size(), 10);
            for (const pollfd& p : polled) {
                if (p.revents != 0) got[p.fd] += readNow(p.fd).bytes;
            }
        }
    };
    const auto begun = std::chrono::steady_clock::now();
    bool allIn = false;
    bool dropped = false;
    std::size_t count = 0;
    while (!dropped && std::chrono::steady_clock::now() < begun + 60s) {
        readAll(100ms);
        count = viewers();
        allIn = allIn || count == 200;
        dropped = allIn && count == 199;
    }
    ASSERT_TRUE(dropped) << "viewers: " << count;
    std::map<int, std::size_t> atDrop;
    for (int fd : readers) atDrop[fd] = got[fd].size();
    readAll(1s);
    EXPECT_EQ(camera.accepted(), 1);
    EXPECT_EQ(viewers(), 199u);
    int broken = 0;
    for (int fd : readers) {
        const Reply reply = replyOf(Received{got[fd], false, false});
        EXPECT_EQ(reply.status(), "HTTP/1.1 200 OK");
        EXPECT_GT(got[fd].size(), atDrop[fd]) << "a viewer got nothing after the drop";
        if (!continuous(reply.body, cameraStream())) ++broken;
    }
    EXPECT_EQ(broken, 0);
}

// The upstream outlives its last viewer by the linger: a viewer that comes back within it
// finds it open, and one that comes after it has closed opens a new one.
TEST_F(ViewServerTest, TheUpstreamLingersAfterTheLastViewer) {
    FakeCamera camera(cameraStream(), 8192, 10ms);
    FeedTiming timing;
    timing.linger = 1500ms;
    start({}, timing);
    const std::string id = addCamera("kavra@camhost", camera.port());
    const std::string request = getRequest("/cameras/" + id + "/live.ts", host);
    auto watchAWhile = [&] {
        const int fd = connectTo("127.0.0.1", port);
        sendAll(fd, request);
        const Received got = readAtLeast(fd, 50 * packet, 10s);
        ::close(fd);
        return got.bytes.size() >= 50 * packet;
    };
    ASSERT_TRUE(watchAWhile());
    ASSERT_TRUE(watchAWhile());
    EXPECT_EQ(camera.accepted(), 1);
    EXPECT_EQ(upstreams(), 1u);
    ASSERT_TRUE(loopUntil([this] { return site->feeds().upstreams() == 0; }));
    ASSERT_TRUE(watchAWhile());
    EXPECT_EQ(camera.accepted(), 2);
}

// A camera that discovery no longer finds: its viewers are closed, its upstream too, and
// its routes are gone.
TEST_F(ViewServerTest, ACameraThatLeavesTakesItsViewersAndUpstream) {
    FakeCamera camera(cameraStream(), 8192, 10ms);
    start();
    const std::string id = addCamera("kavra@camhost", camera.port());
    const int viewer = connect();
    sendAll(viewer, getRequest("/cameras/" + id + "/live.ts", host));
    ASSERT_GE(readAtLeast(viewer, 50 * packet, 10s).bytes.size(), 50 * packet);
    onLoop([this] { cameras.remove("kavra@camhost"); });
    EXPECT_TRUE(readFor(viewer, 5s).closed);
    EXPECT_EQ(upstreams(), 0u);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (camera.open() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(camera.open(), 0);
    EXPECT_EQ(exchange(getRequest("/cameras/" + id + "/live.ts", host)).status(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(camera.accepted(), 1);
}

// A watched camera that does not answer shows "reconnecting"; its viewer waits with the
// response's head.
TEST_F(ViewServerTest, AWatchedCameraThatDoesNotAnswerShowsReconnecting) {
    std::uint16_t deadPort = 0;
    {
        tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
        deadPort = closed.local_endpoint().port();
    }
    start();
    const std::string id = addCamera("kavra@camhost", deadPort);
    const int viewer = connect();
    sendAll(viewer, getRequest("/cameras/" + id + "/live.ts", host));
    const Reply waiting = replyOf(readAtLeast(viewer, std::size_t(-1), 500ms));
    EXPECT_EQ(waiting.status(), "HTTP/1.1 200 OK");
    EXPECT_FALSE(waiting.closed);
    EXPECT_NE(exchange(getRequest("/cameras", host)).body.find("\"state\":\"reconnecting\""), std::string::npos);
}

// A minimal WebSocket client: the handshake, then the binary frames' payloads.
struct WebSocketClient {
    int fd;
    std::string had;

    // `more` are further header lines, each ending in CRLF.
    std::string handshake(const std::string& target, const std::string& host, const std::string& more = "") {
        sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: " + host +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + more +
                        "\r\n");
        for (const auto end = std::chrono::steady_clock::now() + 5s;
             had.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end;) {
            const Received got = readAtLeast(fd, 1, 100ms);
            had += got.bytes;
            if (got.closed) break;
        }
        const std::size_t end = had.find("\r\n\r\n");
        if (end == std::string::npos) return std::exchange(had, {});
        std::string head = had.substr(0, end + 4);
        had.erase(0, end + 4);
        return head;
    }

    // Reads for `time`; returns the payloads of the whole frames, and counts them.
    std::string payloads(std::chrono::milliseconds time, int& frames, bool& wellFormed) {
        had += readAtLeast(fd, std::size_t(-1), time).bytes;
        std::string out;
        std::size_t at = 0;
        for (;;) {
            if (had.size() - at < 2) break;
            const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(had[at + i]); };
            wellFormed = wellFormed && byte(0) == 0x82 && (byte(1) & 0x80) == 0;
            std::size_t length = byte(1) & 0x7f;
            std::size_t headSize = 2;
            if (length == 126) {
                if (had.size() - at < 4) break;
                length = (std::size_t(byte(2)) << 8) | byte(3);
                headSize = 4;
            } else if (length == 127) {
                if (had.size() - at < 10) break;
                length = 0;
                for (int i = 2; i < 10; ++i) length = (length << 8) | byte(i);
                headSize = 10;
            }
            if (had.size() - at < headSize + length) break;
            out += had.substr(at + headSize, length);
            at += headSize + length;
            ++frames;
        }
        had.erase(0, at);
        return out;
    }
};

// The same stream over a WebSocket: Beast's handshake, then one binary frame per chunk,
// starting with the quick start; an HTTP viewer and a WebSocket viewer share the upstream.
TEST_F(ViewServerTest, LiveWsCarriesTheSameStreamInBinaryFrames) {
    FakeCamera camera(cameraStream(), 8192, 10ms);
    start();
    const std::string id = addCamera("kavra@camhost", camera.port());
    const int http = connect();
    sendAll(http, getRequest("/cameras/" + id + "/live.ts", host));
    readAtLeast(http, 100 * packet, 10s);

    WebSocketClient client{connect(), {}};
    const std::string head = client.handshake("/cameras/" + id + "/live.ws", host);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
    int frames = 0;
    bool wellFormed = true;
    std::string body;
    for (int i = 0; i < 20; ++i) {
        body += client.payloads(100ms, frames, wellFormed);
        readNow(http);
    }
    EXPECT_TRUE(wellFormed);
    EXPECT_GT(frames, 2);
    expectQuickStart(body);
    EXPECT_TRUE(continuous(body, cameraStream()));
    EXPECT_EQ(camera.accepted(), 1);
}


// A WebSocket upgrade whose Origin is not the page's own is refused, before any camera is
// looked up or connected to; one with the page's own Origin, or with none (players,
// scripts), is served.
TEST_F(ViewServerTest, WebSocketsFromOtherOriginsAreRefused) {
    FakeCamera camera(cameraStream(), 8192, 10ms);
    start();
    const std::string id = addCamera("kavra@camhost", camera.port());
    const std::string target = "/cameras/" + id + "/live.ws";
    const std::string portText = ":" + std::to_string(port);
    struct Case {
        std::string host;
        std::string origins;  // header lines
        bool served;
    };
    const Case cases[] = {
        // Refused ones first: the camera must not have been connected to by then.
        {host, "Origin: http://127.0.0.1:" + std::to_string(port + 1) + "\r\n", false},
        {host, "Origin: http://127.0.0.1\r\n", false},
        {host, "Origin: http://127.0.0.2" + portText + "\r\n", false},
        {host, "Origin: http://attacker.example\r\n", false},
        {host, "Origin: https://127.0.0.1" + portText + "\r\n", false},
        {host, "Origin: null\r\n", false},
        {host, "Origin: \r\n", false},
        {host, "Origin: http://127.0.0.1" + portText + "\r\nOrigin: http://127.0.0.1" + portText + "\r\n", false},
        {"viewhost" + portText, "Origin: http://viewhost.local" + portText + "\r\n", false},
        {"[::1]" + portText, "Origin: http://127.0.0.1" + portText + "\r\n", false},
        {"127.0.0.1", "Origin: http://127.0.0.1:8080\r\n", false},
        {host, "", true},
        {host, "Origin: http://127.0.0.1" + portText + "\r\n", true},
        {"LocalHost" + portText, "Origin: http://localhost" + portText + "\r\n", true},
        {"[::1]" + portText, "Origin: http://[0::1]" + portText + "\r\n", true},
        {"viewhost", "Origin: http://VIEWHOST:80\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + " " + c.origins);
        if (!c.served) {
            EXPECT_EQ(camera.accepted(), 0);
        }
        WebSocketClient client{connect(), {}};
        const std::string head = client.handshake(target, c.host, c.origins);
        if (c.served) {
            EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
            int frames = 0;
            bool wellFormed = true;
            EXPECT_FALSE(client.payloads(500ms, frames, wellFormed).empty());
        } else {
            EXPECT_TRUE(head.starts_with("HTTP/1.1 403 Forbidden\r\n")) << head;
            EXPECT_TRUE(readFor(client.fd, 5s).closed);
        }
    }
}

// A frame as it travels: its opcode (the FIN bit with it) and payload.
struct Frame {
    int first = 0;  // the first byte: FIN, RSV and opcode
    std::string payload;
};

// The frames whole in `bytes`, taken off its front.
std::vector<Frame> framesOf(std::string& bytes) {
    std::vector<Frame> frames;
    std::size_t at = 0;
    for (;;) {
        if (bytes.size() - at < 2) break;
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
        std::size_t length = byte(1) & 0x7f;
        std::size_t headSize = 2;
        if (length == 126) {
            if (bytes.size() - at < 4) break;
            length = (std::size_t(byte(2)) << 8) | byte(3);
            headSize = 4;
        } else if (length == 127) {
            if (bytes.size() - at < 10) break;
            length = 0;
            for (int i = 2; i < 10; ++i) length = (length << 8) | byte(i);
            headSize = 10;
        }
        if (bytes.size() - at < headSize + length) break;
        frames.push_back({byte(0), bytes.substr(at + headSize, length)});
        at += headSize + length;
    }
    bytes.erase(0, at);
    return frames;
}

// A client's frame: masked as clients must, with the mask's bytes nonzero so that an
// unmasked reading would see other bytes.
std::string clientFrame(int first, const std::string& payload, bool masked = true) {
    std::string frame(1, static_cast<char>(first));
    const std::string mask = "\x37\xfa\x21\x3d";
    const char maskBit = masked ? '\x80' : '\0';
    if (payload.size() < 126) {
        frame += static_cast<char>(maskBit | static_cast<char>(payload.size()));
    } else {
        frame += static_cast<char>(maskBit | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
    }
    if (!masked) return frame + payload;
    frame += mask;
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

// A viewer that reads its stream for a while, then does something of its own.
class WebSocketViewerTest : public ViewServerTest {
protected:
    void SetUp() override {
        camera.emplace(cameraStream(), 8192, 10ms);
        start();
        id = addCamera("kavra@camhost", camera->port());
    }

    // A viewer with the stream flowing.
    WebSocketClient watching() {
        WebSocketClient client{connect(), {}};
        const std::string head = client.handshake("/cameras/" + id + "/live.ws", host);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
        client.had += readAtLeast(client.fd, 20 * packet, 5s).bytes;
        return client;
    }

    // Reads until the server closes the connection or `timeout` passes.
    std::vector<Frame> readToTheEnd(WebSocketClient& client, bool& closed, std::chrono::milliseconds timeout = 5s) {
        const Received got = readFor(client.fd, timeout);
        client.had += got.bytes;
        closed = got.closed;
        return framesOf(client.had);
    }

    std::size_t viewerConnections() {
        return onLoop([this] { return site->feeds().connections(); });
    }

    std::optional<FakeCamera> camera;
    std::string id;
};

// A Ping is answered with a Pong of the same payload, in between the stream's frames,
// each whole; the stream goes on.
TEST_F(WebSocketViewerTest, APingGetsItsPong) {
    WebSocketClient client = watching();
    const std::string payloads[] = {"", "hello", std::string(125, 'p')};
    for (const std::string& payload : payloads) {
        SCOPED_TRACE(payload.size());
        sendAll(client.fd, clientFrame(0x89, payload));
        std::vector<Frame> pongs;
        int streamFrames = 0;
        for (const auto end = std::chrono::steady_clock::now() + 5s;
             pongs.empty() && std::chrono::steady_clock::now() < end;) {
            client.had += readAtLeast(client.fd, std::size_t(-1), 50ms).bytes;
            for (Frame& frame : framesOf(client.had)) {
                if (frame.first == 0x82) {
                    ++streamFrames;
                } else {
                    EXPECT_EQ(frame.first, 0x8a);
                    pongs.push_back(std::move(frame));
                }
            }
        }
        ASSERT_EQ(pongs.size(), 1u);
        EXPECT_EQ(pongs[0].payload, payload);
        // Unasked Pongs are allowed, and answered with nothing.
        sendAll(client.fd, clientFrame(0x8a, "unasked"));
        client.had += readAtLeast(client.fd, 20 * packet, 5s).bytes;
        for (const Frame& frame : framesOf(client.had)) EXPECT_EQ(frame.first, 0x82);
    }
    EXPECT_EQ(viewerConnections(), 1u);
}

// A Close is answered with a Close of the same code, the last thing on the connection,
// which then ends; the viewer is out of its hub, and with no viewer left, the upstream
// closes after its linger.
TEST_F(WebSocketViewerTest, ACloseGetsACloseAndTheEnd) {
    struct Case {
        const char* name;
        std::string payload;  // the client's Close
        std::string reply;    // the server's
    };
    const Case cases[] = {
        {"a normal close", std::string("\x03\xe8", 2) + "bye", std::string("\x03\xe8", 2)},
        {"going away", std::string("\x03\xe9", 2), std::string("\x03\xe9", 2)},
        {"no code", "", ""},
        {"a code a client may not send", std::string("\x03\xed", 2), std::string("\x03\xea", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocketClient client = watching();
        framesOf(client.had);
        sendAll(client.fd, clientFrame(0x88, c.payload));
        const auto sent = std::chrono::steady_clock::now();
        bool closed = false;
        const std::vector<Frame> frames = readToTheEnd(client, closed);
        EXPECT_TRUE(closed);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().first, 0x88);
        EXPECT_EQ(frames.back().payload, c.reply);
        for (std::size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i].first, 0x82);
        EXPECT_EQ(client.had, "") << "bytes after the Close";
        EXPECT_TRUE(loopUntil([this] { return site->feeds().connections() == 0; }, 2s));
    }
    EXPECT_TRUE(loopUntil([this] { return site->feeds().upstreams() == 0; }, 5s));
}

// A viewer whose connection ends, in order or half (as a browser that closes its player
// may leave it), or with a reset, is out of its hub at once, not at a write that fails.
TEST_F(WebSocketViewerTest, AViewerThatGoesIsOutAtOnce) {
    struct Case {
        const char* name;
        std::function<void(int fd)> go;
    };
    const Case cases[] = {
        {"closes", [](int fd) { ::shutdown(fd, SHUT_RDWR); }},
        {"shuts its sending side", [](int fd) { ::shutdown(fd, SHUT_WR); }},
        {"resets", [this](int fd) {
             const linger reset{1, 0};
             ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
             ::close(fd);
             std::replace(fds.begin(), fds.end(), fd, -1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocketClient client = watching();
        ASSERT_EQ(viewerConnections(), 1u);
        c.go(client.fd);
        // The reader sees it at once; a second and more is for a loaded machine.
        EXPECT_TRUE(loopUntil([this] { return site->feeds().connections() == 0; }, 2s));
    }
    EXPECT_TRUE(loopUntil([this] { return site->feeds().upstreams() == 0; }, 5s));
}

// Whatever a viewer sends beyond control frames closes its connection, with a Close that
// says why and no more stream after it.
TEST_F(WebSocketViewerTest, AnythingButControlFramesClosesTheConnection) {
    struct Case {
        const char* name;
        std::string frame;
        std::string code;
    };
    const Case cases[] = {
        {"a text message", clientFrame(0x81, "hello"), "\x03\xf0"},
        {"a binary message", clientFrame(0x82, "hello"), "\x03\xf0"},
        {"a continuation", clientFrame(0x00, "hello"), "\x03\xf0"},
        {"a Ping too long", clientFrame(0x89, std::string(126, 'p')), "\x03\xf1"},
        {"a text message too long", clientFrame(0x81, std::string(60000, 't')), "\x03\xf0"},
        {"an unmasked Ping", clientFrame(0x89, "hello", false), "\x03\xea"},
        {"a fragmented Ping", clientFrame(0x09, "hello"), "\x03\xea"},
        {"reserved bits", clientFrame(0xc9, "hello"), "\x03\xea"},
        {"an unknown opcode", clientFrame(0x83, "hello"), "\x03\xea"},
        {"an unknown control opcode", clientFrame(0x8b, "hello"), "\x03\xea"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocketClient client = watching();
        framesOf(client.had);
        sendAll(client.fd, c.frame);
        bool closed = false;
        const std::vector<Frame> frames = readToTheEnd(client, closed);
        EXPECT_TRUE(closed);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().first, 0x88);
        EXPECT_EQ(frames.back().payload, c.code);
        EXPECT_EQ(client.had, "");
        EXPECT_TRUE(loopUntil([this] { return site->feeds().connections() == 0; }, 2s));
    }
}

// A blocking TCP connection from `source`, one of the loopback addresses, or -1.
int connectFrom(const std::string& source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One address that keeps more requests unfinished than it may has its surplus closed at
// once, and cannot fill the connections: another address still gets the page, a stream
// over HTTP and one over a WebSocket.
TEST_F(ViewServerTest, OneAddressCannotKeepEveryConnectionUnfinished) {
    FakeCamera camera(cameraStream(), 8192, 10ms);
    constexpr std::size_t cap = 40;
    constexpr std::size_t perAddress = 32;
    start(ServerLimits{cap, 8192, 20s, perAddress});
    const std::string id = addCamera("kavra@camhost", camera.port());
    std::vector<int> trickling;
    for (std::size_t i = 0; i < cap; ++i) {
        const int fd = connectFrom("127.0.0.2", port);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        sendAll(fd, "GET / HTTP/1.1\r\nHost: ");
        trickling.push_back(fd);
    }
    std::size_t closed = 0;
    for (const auto end = std::chrono::steady_clock::now() + 5s;
         closed < cap - perAddress && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(50ms);
        closed = 0;
        for (int fd : trickling) closed += readNow(fd).closed ? 1 : 0;
    }
    EXPECT_EQ(closed, cap - perAddress);

    EXPECT_EQ(exchange(getRequest("/", host)).status(), "HTTP/1.1 200 OK");
    const int viewer = connect();
    sendAll(viewer, getRequest("/cameras/" + id + "/live.ts", host));
    EXPECT_GE(readAtLeast(viewer, 50 * packet, 10s).bytes.size(), 50 * packet);
    WebSocketClient client{connect(), {}};
    EXPECT_TRUE(client.handshake("/cameras/" + id + "/live.ws", host).starts_with("HTTP/1.1 101 "));

    // The ones it was allowed are still waited for, and answered once they are whole.
    closed = 0;
    for (int fd : trickling) closed += readNow(fd).closed ? 1 : 0;
    EXPECT_EQ(closed, cap - perAddress);
    const auto open = std::find_if(trickling.begin(), trickling.end(), [](int fd) { return !readNow(fd).closed; });
    ASSERT_NE(open, trickling.end());
    sendAll(*open, host + "\r\n\r\n");
    EXPECT_EQ(replyOf(readFor(*open, 5s)).status(), "HTTP/1.1 200 OK");
    // Its head done, it no longer counts: its address may open one more.
    const int more = connectFrom("127.0.0.2", port);
    fds.push_back(more);
    sendAll(more, getRequest("/cameras", host));
    EXPECT_EQ(replyOf(readFor(more, 5s)).status(), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace kavra::view::testing
