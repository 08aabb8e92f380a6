// The camera ids and the list that discovery keeps: what observers hear, and that an id
// stays with its camera.
#include "view/discovery/camera_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavra::view {
namespace {

using boost::asio::ip::make_address;

// The same TXT gives the same host through Avahi's browser and the built-in querier.
TEST(HostOfTxt, TheFirstHostKeyInAnyCase) {
    // The key must match whole: "hostname=x" is passed over and "host=y" gives "y". A missing key,
    // a bare "host" and an empty value all come out as the empty string.
    const struct {
        std::vector<std::string> strings;
        const char* host;
    } cases[] = {
        {{"host=CamHost"}, "CamHost"},
        {{"HOST=CamHost"}, "CamHost"},
        {{"hostname=x", "host=y"}, "y"},
        {{"host=a", "host=b"}, "a"},
        {{"host="}, ""},
        {{"host", "hos"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(hostOfTxt(c.strings), c.host);
}

TEST(CameraSlug, LowerCaseLettersDigitsAndSingleDashes) {
    // Each run of other characters becomes one dash, and none is left at either end: "--a..b--"
    // gives "a-b". When nothing remains, the slug is "camera".
    const struct {
        const char* instance;
        const char* slug;
    } cases[] = {
        {"kavra@camhost", "kavra-camhost"},
        {"kavra@CamHost", "kavra-camhost"},
        {"Garden Cam #2", "garden-cam-2"},
        {"--a..b--", "a-b"},
        {"caf\xc3\xa9", "caf"},  // bytes outside ASCII are not URL-safe
        {"", "camera"},
        {"@@@", "camera"},
    };
    for (const auto& c : cases) EXPECT_EQ(cameraSlug(c.instance), c.slug) << c.instance;
}

// The id given here never shows: put derives its own from the instance name and returns it. Equal
// arguments build equal cameras, which the no-change case below relies on.
Camera camera(const std::string& instance, const char* address, std::uint16_t port = 8554) {
    return Camera{"ignored", instance, "CamHost", "CamHost.local", {make_address(address)}, port};
}

struct Heard {
    std::vector<std::string> lines;
    void operator()(const CameraChange& change) {
        // Indexed by the enum's value, so the order must match that of CameraChange::Kind.
        static const char* kinds[] = {"added", "updated", "removed"};
        lines.push_back(std::string(kinds[static_cast<int>(change.kind)]) + " " + change.camera.id);
    }
};

TEST(CameraList, ObserversHearEachChangeOnce) {
    CameraList list;
    Heard heard;
    // The lambda refers to this heard; a copy would collect its lines where the test can't see
    // them.
    const int token = list.observe([&heard](const CameraChange& c) { heard(c); });

    EXPECT_EQ(list.put(camera("kavra@camhost", "10.0.0.1")), "kavra-camhost");
    list.put(camera("kavra@camhost", "10.0.0.1"));  // the same again: no change
    list.put(camera("kavra@camhost", "10.0.0.2"));
    list.remove("kavra@camhost");
    list.remove("kavra@camhost");  // gone already
    EXPECT_EQ(heard.lines, (std::vector<std::string>{"added kavra-camhost", "updated kavra-camhost",
                                                     "removed kavra-camhost"}));
    EXPECT_EQ(list.size(), 0u);

    list.unobserve(token);
    // The list is empty again, so this is a real addition: an observer still registered would make
    // it four lines.
    list.put(camera("kavra@camhost", "10.0.0.1"));
    EXPECT_EQ(heard.lines.size(), 3u);
}

TEST(CameraList, AddressesAreKeptSortedWithoutDuplicates) {
    CameraList list;
    Camera c = camera("kavra@a", "10.0.0.9");
    c.addresses.push_back(make_address("fe80::1"));
    c.addresses.push_back(make_address("10.0.0.3"));
    c.addresses.push_back(make_address("10.0.0.9"));
    const std::string id = list.put(c);
    // Stops the test here, before the next line would dereference null.
    ASSERT_NE(list.find(id), nullptr);
    EXPECT_EQ(list.find(id)->addresses, (std::vector<boost::asio::ip::address>{
                                            make_address("10.0.0.3"), make_address("10.0.0.9"), make_address("fe80::1")}));
    // The same addresses in another order are no change.
    int changes = 0;
    // Registered after the first put, so that addition isn't counted.
    list.observe([&changes](const CameraChange&) { ++changes; });
    // c still holds its own unsorted four addresses: .9, fe80::1, .3, .9 become .3, fe80::1, .9,
    // .9, which sort to the same three.
    std::swap(c.addresses[0], c.addresses[2]);
    list.put(c);
    EXPECT_EQ(changes, 0);
}

// Two instance names with one slug: the second gets a suffix, and each keeps its id
// across updates, even after the first has gone.
TEST(CameraList, ClashingSlugsGetASuffixAndIdsStayPut) {
    CameraList list;
    // The dot, dash and space all turn into a dash, so these three names share the slug
    // kavra-cam-one.
    EXPECT_EQ(list.put(camera("kavra@cam.one", "10.0.0.1")), "kavra-cam-one");
    EXPECT_EQ(list.put(camera("kavra@cam-one", "10.0.0.2")), "kavra-cam-one-2");
    EXPECT_EQ(list.put(camera("kavra@cam one", "10.0.0.3")), "kavra-cam-one-3");
    list.remove("kavra@cam.one");
    // The plain slug is free by now, yet an update must not move the camera to it, or the id a
    // viewer holds would stop working.
    EXPECT_EQ(list.put(camera("kavra@cam-one", "10.0.0.4")), "kavra-cam-one-2");
    ASSERT_NE(list.findInstance("kavra@cam-one"), nullptr);
    EXPECT_EQ(list.findInstance("kavra@cam-one")->id, "kavra-cam-one-2");
    EXPECT_EQ(list.find("kavra-cam-one"), nullptr);
    EXPECT_EQ(list.cameras().size(), 2u);
}

TEST(CameraList, AnObserverMayRemoveItselfWhileCalled) {
    CameraList list;
    int calls = 0;
    int token = 0;
    // The lambda reads token only when called, by which time observe has returned and set it.
    token = list.observe([&](const CameraChange&) {
        ++calls;
        list.unobserve(token);
    });
    int others = 0;
    list.observe([&others](const CameraChange&) { ++others; });
    list.put(camera("kavra@a", "10.0.0.1"));
    // Clearing reports the one camera as removed, so the second observer counts two changes, while
    // the first left during the addition without making the other miss it.
    list.clear();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(others, 2);
}

}  // namespace
}  // namespace kavra::view
