// The web side's rules without sockets: which Host names pass, which Origins are the
// page's own, which targets are routes,
// what the responses and the camera list's JSON say, how a chunk becomes a WebSocket
// frame, and how a new viewer's first bytes are cut.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "view/http/camera_feed.hpp"
#include "view/http/camera_json.hpp"
#include "view/http/host_check.hpp"
#include "view/http/origin_check.hpp"
#include "view/http/response.hpp"
#include "view/http/route.hpp"
#include "view/http/websocket_frames.hpp"

namespace kavra::view {
namespace {

// A name must match as a whole: a known name at the front of a longer one does not count. Letter
// case and one dot at the end make no difference, and a port may follow.
TEST(HostCheck, AllowsThisMachinesNamesAndIpLiteralsOnly) {
    // "Wall." has a capital and a final dot, yet "wall:8080" must pass, so the configured names
    // are brought to the same form as the Host before they are compared.
    const HostCheck check("CamHost", {"viewer.example.org", "Wall."});
    struct Case {
        std::string_view host;
        bool allowed;
    };
    const Case cases[] = {
        {"camhost", true},
        {"CAMHOST:8080", true},
        {"camhost.local", true},
        {"CamHost.Local.:8080", true},
        {"localhost", true},
        {"localhost:80", true},
        {"LOCALHOST.", true},
        {"127.0.0.1", true},
        {"192.168.1.20:8080", true},
        {"[::1]", true},
        {"[::1]:8080", true},
        {"[fe80::1:2:3:4]:8080", true},
        {"viewer.example.org", true},
        {"wall:8080", true},
        // Someone else's names, however dressed.
        {"attacker.example", false},
        {"attacker.example:8080", false},
        {"camhost.attacker.example", false},
        {"camhost.local.attacker.example", false},
        {"localhost.attacker.example", false},
        {"127.0.0.1.nip.io", false},
        {"wall.example", false},
        // Not a name and a port.
        {"", false},
        {":8080", false},
        {"camhost:", false},
        {"camhost:80a", false},
        {"camhost:123456", false},
        {"camhost:65536", false},
        {"camhost:80:80", false},
        {"::1", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[camhost]", false},
        {"[127.0.0.1]", false},
        {"1.2.3", false},
        {"0x7f.0.0.1", false},
        {"user@camhost", false},
        {"camhost/", false},
    };
    for (const Case& c : cases) EXPECT_EQ(check.allows(c.host), c.allowed) << "Host: " << c.host;
}

// With an empty name, adding ".local" to it would give ".local"; neither that nor "local" may
// become an allowed name by accident.
TEST(HostCheck, WithoutAHostNameStillAllowsLocalhostAndLiterals) {
    const HostCheck check("", {});
    EXPECT_TRUE(check.allows("localhost:8080"));
    EXPECT_TRUE(check.allows("10.0.0.1"));
    EXPECT_FALSE(check.allows(".local"));
    EXPECT_FALSE(check.allows("local"));
}

TEST(OriginCheck, OnlyThePagesOwnOriginIsOwn) {
    struct Case {
        std::string_view origin;
        std::string_view host;
        bool own;
    };
    // Addresses are compared by value: FE80::1 equals fe80:0::1. Names are compared as names, so
    // viewhost.local is not viewhost. Some rows carry the same malformed text on both sides, such
    // as port 65536 or the unclosed "[::1", to show that equal text alone is not enough: each side
    // must also parse.
    const Case cases[] = {
        {"http://viewhost:8080", "viewhost:8080", true},
        {"http://ViewHost.LOCAL:8080", "viewhost.local:8080", true},
        {"HTTP://viewhost:8080", "VIEWHOST:8080", true},
        {"http://viewhost", "viewhost", true},
        {"http://viewhost:80", "viewhost", true},
        {"http://viewhost", "viewhost:80", true},
        {"http://192.168.1.20:8080", "192.168.1.20:8080", true},
        {"http://[::1]:8080", "[::1]:8080", true},
        {"http://[FE80::1]:8080", "[fe80:0::1]:8080", true},
        // Another port, host or scheme.
        {"http://viewhost:8081", "viewhost:8080", false},
        {"http://viewhost", "viewhost:8080", false},
        {"http://viewhost:8080", "viewhost", false},
        {"http://otherhost:8080", "viewhost:8080", false},
        {"http://viewhost.local:8080", "viewhost:8080", false},
        {"http://192.168.1.21:8080", "192.168.1.20:8080", false},
        {"http://[::2]:8080", "[::1]:8080", false},
        {"http://[::1]:8080", "127.0.0.1:8080", false},
        {"https://viewhost:8080", "viewhost:8080", false},
        {"ws://viewhost:8080", "viewhost:8080", false},
        {"file://", "viewhost:8080", false},
        // Not an origin.
        {"null", "viewhost:8080", false},
        {"", "viewhost:8080", false},
        {"http://", "viewhost:8080", false},
        {"viewhost:8080", "viewhost:8080", false},
        {"http://viewhost:8080/", "viewhost:8080", false},
        {"http://user@viewhost:8080", "viewhost:8080", false},
        {"http://viewhost:8080:8080", "viewhost:8080", false},
        {"http://viewhost:", "viewhost", false},
        {"http://viewhost:65536", "viewhost:65536", false},
        {"http://[::1", "[::1", false},
        {"http://viewhost:8080, http://viewhost:8080", "viewhost:8080", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isOwnOrigin(c.origin, c.host), c.own) << "Origin: " << c.origin << ", Host: " << c.host;
    }
}

// A query is cut off before the target is matched, so "/cameras?x=1" is still the list. "events"
// is a route of its own directly under /cameras/, but an ordinary camera id when live.ts follows
// it. Ids are lower case here, so "Kavra-CamHost" finds no route.
TEST(Route, OnlyTheFixedRoutesExist) {
    using Kind = Route::Kind;
    struct Case {
        std::string_view target;
        Kind kind;
        std::string_view cameraId;
    };
    const Case cases[] = {
        {"/", Kind::asset, ""},
        {"/?reload=1", Kind::asset, ""},
        {"/wall.js", Kind::asset, ""},
        {"/wall.css", Kind::asset, ""},
        {"/mpegts.js", Kind::asset, ""},
        {"/licenses/mpegts.js.txt", Kind::asset, ""},
        {"/cameras", Kind::cameras, ""},
        {"/cameras?x=1", Kind::cameras, ""},
        {"/cameras/events", Kind::events, ""},
        {"/cameras/kavra-camhost/live.ts", Kind::liveTs, "kavra-camhost"},
        {"/cameras/kavra-camhost-2/live.ws", Kind::liveWs, "kavra-camhost-2"},
        {"/cameras/events/live.ts", Kind::liveTs, "events"},
        // Nothing else, and nothing decoded or normalised.
        {"", Kind::none, ""},
        {"*", Kind::none, ""},
        {"index.html", Kind::none, ""},
        {"/index.html", Kind::none, ""},
        {"//", Kind::none, ""},
        {"/./", Kind::none, ""},
        {"/../etc/passwd", Kind::none, ""},
        {"/%2e%2e/etc/passwd", Kind::none, ""},
        {"/wall.js/", Kind::none, ""},
        {"/WALL.JS", Kind::none, ""},
        {"/licenses/", Kind::none, ""},
        {"/licenses/../../etc/passwd", Kind::none, ""},
        {"/cameras/", Kind::none, ""},
        {"/cameras/events/", Kind::none, ""},
        {"/cameras/kavra-camhost", Kind::none, ""},
        {"/cameras/kavra-camhost/", Kind::none, ""},
        {"/cameras/kavra-camhost/live.mp4", Kind::none, ""},
        {"/cameras/kavra-camhost/live.ts/", Kind::none, ""},
        {"/cameras/kavra-camhost/live.ts/x", Kind::none, ""},
        {"/cameras//live.ts", Kind::none, ""},
        {"/cameras/..%2f..%2fetc", Kind::none, ""},
        {"/cameras/..%2f..%2fetc/live.ts", Kind::none, ""},
        {"/cameras/../live.ts", Kind::none, ""},
        {"/cameras/Kavra-CamHost/live.ts", Kind::none, ""},
        {"/cameras/cam%00/live.ts", Kind::none, ""},
        {"/cameras/a/b/live.ts", Kind::none, ""},
        {"http://camhost/cameras", Kind::none, ""},
    };
    for (const Case& c : cases) {
        const Route route = routeOf(c.target);
        EXPECT_EQ(route.kind, c.kind) << c.target;
        EXPECT_EQ(route.cameraId, c.cameraId) << c.target;
        // The asset is set for asset routes and for no other kind, so a caller can go by either.
        EXPECT_EQ(route.asset.has_value(), c.kind == Kind::asset) << c.target;
    }
    // An id may have up to 255 characters; one more and the target is no route.
    EXPECT_EQ(routeOf("/cameras/" + std::string(255, 'a') + "/live.ts").kind, Kind::liveTs);
    EXPECT_EQ(routeOf("/cameras/" + std::string(256, 'a') + "/live.ts").kind, Kind::none);
}

// The expected texts are whole, so a change in header order or spelling fails here too.
TEST(Responses, SayTheirStatusTypeAndLengthAndClose) {
    // The length counts the final newline: "Not Found" is 9 bytes, and 10 with it.
    EXPECT_EQ(errorResponse(404),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n"
              "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nNot Found\n");
    // With true, as for a HEAD request, the body is left out but Content-Length still says 10, the
    // size it would have had.
    EXPECT_EQ(errorResponse(403, true),
              "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n"
              "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");
    EXPECT_NE(errorResponse(405).find("\r\nAllow: GET, HEAD\r\n"), std::string::npos);
    EXPECT_TRUE(errorResponse(431).starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
    EXPECT_EQ(contentResponse("application/json", "{}"),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nCache-Control: no-cache\r\n"
              "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n{}");
    EXPECT_TRUE(contentResponse("application/json", "{}", true).ends_with("Connection: close\r\n\r\n"));
    // A stream has no known size, so there is no Content-Length; the end of the connection marks
    // the end of the body.
    EXPECT_EQ(streamHead("video/mp2t"),
              "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nCache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");
}

// Builds a camera with the id given directly, without a CameraList to assign one. make_address
// throws on text that is no address, which fails the test that passed it.
Camera cameraOf(std::string id, std::string instance, std::vector<std::string> addresses, std::uint16_t port) {
    Camera camera;
    camera.id = std::move(id);
    camera.instance = std::move(instance);
    camera.host = "CamHost";
    camera.target = "CamHost.local";
    for (const auto& a : addresses) camera.addresses.push_back(boost::asio::ip::make_address(a));
    camera.port = port;
    return camera;
}

TEST(CameraJson, ListsEachCameraWithItsStateAndUrls) {
    const std::vector<Camera> cameras = {
        cameraOf("kavra-camhost", "kavra@CamHost", {"192.168.1.20", "fe80::1"}, 12345),
        cameraOf("kavra-q", "kavra \"q\"\\\x01", {"2001:db8::7"}, 80),
        cameraOf("none", "none", {}, 1),
    };
    CameraFacts facts;
    facts.stateOf = [](const std::string& id) { return id == "kavra-q" ? "live" : "idle"; };
    const std::string json = camerasJson(cameras, {}, facts);
    EXPECT_EQ(json,
              R"({"cameras":[)"
              R"({"id":"kavra-camhost","name":"kavra@CamHost","host":"CamHost","addresses":["192.168.1.20","fe80::1"],)"
              R"("port":12345,"state":"idle","tcp":"tcp://192.168.1.20:12345","http":"/cameras/kavra-camhost/live.ts",)"
              R"("ws":"/cameras/kavra-camhost/live.ws","recorded":false,"oldest":null,"newest":null},)"
              R"({"id":"kavra-q","name":"kavra \"q\"\\\u0001","host":"CamHost","addresses":["2001:db8::7"],)"
              R"("port":80,"state":"live","tcp":"tcp://[2001:db8::7]:80","http":"/cameras/kavra-q/live.ts",)"
              R"("ws":"/cameras/kavra-q/live.ws","recorded":false,"oldest":null,"newest":null},)"
              R"({"id":"none","name":"none","host":"CamHost","addresses":[],"port":1,"state":"idle",)"
              R"("tcp":"tcp://CamHost.local:1","http":"/cameras/none/live.ts","ws":"/cameras/none/live.ws",)"
              R"("recorded":false,"oldest":null,"newest":null}]})");
    EXPECT_EQ(camerasJson({}, {}, facts), R"({"cameras":[]})");
}

// While recording, every camera on the LAN is recorded, whether anything of it is yet or
// not; one that left is listed after them by its id alone, with what is kept of it.
TEST(CameraJson, ListsWhatIsRecordedAndTheCamerasThatLeft) {
    const WallTime oldest{std::chrono::milliseconds(1797563878783)};
    const WallTime newest{std::chrono::milliseconds(1797563911000)};
    CameraFacts facts;
    facts.stateOf = [](const std::string&) { return "idle"; };
    facts.recording = true;
    facts.recordedOf = [&](const std::string& id) -> std::optional<RecordedBounds> {
        if (id == "kavra-new") return std::nullopt;
        return RecordedBounds{oldest, newest};
    };
    const std::string json =
        camerasJson({cameraOf("kavra-new", "kavra@New", {"192.168.1.21"}, 12345)}, {"kavra-old"}, facts);
    EXPECT_EQ(json,
              R"({"cameras":[)"
              R"({"id":"kavra-new","name":"kavra@New","host":"CamHost","addresses":["192.168.1.21"],)"
              R"("port":12345,"state":"idle","tcp":"tcp://192.168.1.21:12345","http":"/cameras/kavra-new/live.ts",)"
              R"("ws":"/cameras/kavra-new/live.ws","recorded":true,"oldest":null,"newest":null},)"
              R"({"id":"kavra-old","name":"kavra-old","host":"","addresses":[],"port":0,"state":"left",)"
              R"("tcp":"","http":"","ws":"","recorded":false,)"
              R"("oldest":"2026-12-18T03:17:58.783Z","newest":"2026-12-18T03:18:31Z"}]})");
}

std::string textOf(const Chunk& chunk) { return std::string(reinterpret_cast<const char*>(chunk->data()), chunk->size); }

Chunk chunkOfText(const std::string& text) {
    return makeChunk(std::as_bytes(std::span<const char>(text.data(), text.size())));
}

// The first byte 0x82 is the FIN bit with the binary opcode. The second has its mask bit clear, as
// a server's must, and holds the length up to 125; 126 there means a 16-bit length follows and 127
// a 64-bit one, high byte first.
TEST(WebSocketFrames, AChunkIsOneUnmaskedBinaryFrameWithTheShortestLength) {
    struct Case {
        std::size_t size;
        std::string head;
    };
    // The sizes sit on both sides of each change of form: 125 and 126, 65535 and 65536. 1316 is
    // 0x0524, hence the bytes 05 24. Heads with zero bytes in them are given their size, as a
    // plain literal would end at the first zero.
    const Case cases[] = {
        {0, std::string("\x82\x00", 2)},
        {125, "\x82\x7d"},
        {126, std::string("\x82\x7e\x00\x7e", 4)},
        {1316, "\x82\x7e\x05\x24"},
        {65535, "\x82\x7e\xff\xff"},
        {65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
        {3 * 1024 * 1024, std::string("\x82\x7f\x00\x00\x00\x00\x00\x30\x00\x00", 10)},
    };
    for (const Case& c : cases) {
        std::string payload(c.size, '\0');
        // 7 is odd, so the pattern runs through all 256 byte values before it repeats, and a
        // payload shifted by a few bytes would not compare equal.
        for (std::size_t i = 0; i < c.size; ++i) payload[i] = static_cast<char>(i * 7);
        const std::string frame = textOf(webSocketFrame(chunkOfText(payload)->bytes()));
        EXPECT_EQ(frame.substr(0, c.head.size()), c.head) << c.size;
        // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both strings on a failure, and
        // they can be 3 MiB long.
        EXPECT_TRUE(frame.substr(c.head.size()) == payload) << c.size;
    }
}

// The head and the chunks are treated as one run of bytes and cut by size alone, so a piece may
// hold several chunks and a large chunk may be spread over several pieces.
TEST(QuickStartPieces, TheHeadAndTheBytesInOrderInBoundedPieces) {
    struct Case {
        const char* name;
        std::string head;
        std::vector<std::size_t> sizes;
        std::size_t pieces;
    };
    const std::size_t piece = quickStartPieceBytes;
    // Counts are the total divided by the piece size, rounded up. "a few chunks" is 4 + 188 + 1316
    // + 188 = 1696 bytes, one piece. "many" is three pieces' worth and 1 + 16384 + 5 + 7 + 1316 =
    // 17713 bytes, so 4 holds only while a piece is at least 17713 bytes; a smaller constant needs
    // a new count here. Nothing at all gives no piece, not an empty one.
    const Case cases[] = {
        {"nothing", "", {}, 0},
        {"the head alone", "HTTP/1.1 200 OK\r\n\r\n", {}, 1},
        {"a few chunks", "head", {188, 1316, 188}, 1},
        {"exactly one piece", "", {piece}, 1},
        {"just over", "", {piece, 1}, 2},
        {"many", "h", {16384, piece * 2 + 5, 7, 1316, piece}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Chunk> chunks;
        std::string expected = c.head;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            // Each chunk is filled with a letter of its own, so chunks put in the wrong order show
            // up in the joined bytes.
            std::string bytes(c.sizes[i], static_cast<char>('a' + i));
            expected += bytes;
            chunks.push_back(chunkOfText(bytes));
        }
        const std::vector<Chunk> pieces = quickStartPieces(c.head, chunks);
        std::string joined;
        for (const Chunk& p : pieces) {
            EXPECT_LE(p->size, piece);
            // An empty piece would leave the joined bytes right, so it has to be looked for by
            // itself.
            EXPECT_GT(p->size, 0u);
            joined += textOf(p);
        }
        EXPECT_EQ(pieces.size(), c.pieces);
        EXPECT_TRUE(joined == expected);
    }
}

}  // namespace
}  // namespace kavra::view
