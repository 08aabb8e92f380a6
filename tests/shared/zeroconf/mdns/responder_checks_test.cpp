// The responder's start-up checks: each refuses before any socket is opened.
#include "shared/zeroconf/mdns/responder.hpp"

#include <gtest/gtest.h>

namespace kavra::mdns {
namespace {

struct CheckCase {
    const char* what;
    ServiceDescription description;
    const char* error;
};

// An invalid description must come back as an error from startResponder itself, with the text for
// the first check that fails.
TEST(ResponderChecks, RefusedInOrderWithTheirTexts) {
    const std::vector<std::string> txt = {"host=CamHost"};
    // Two rows have two faults each and pin the order: a missing instance is reported before port
    // 0, and port 0 is reported although the domain is empty too. Rows with one fault would still
    // pass if the checks changed places.
    const CheckCase cases[] = {
        {"no instance", {"", "_kavra._tcp", "local", 12345, "camhost", txt}, "Missing service instance name"},
        {"no instance comes before no port", {"", "_kavra._tcp", "local", 0, "camhost", txt},
         "Missing service instance name"},
        {"no service type", {"kavra@camhost", "", "local", 12345, "camhost", txt}, "Missing service name"},
        {"no host", {"kavra@camhost", "_kavra._tcp", "local", 12345, "", txt}, "Missing host name"},
        {"port 0", {"kavra@camhost", "_kavra._tcp", "local", 0, "camhost", txt}, "Missing port"},
        {"port 0 with an empty domain", {"kavra@camhost", "_kavra._tcp", "", 0, "camhost", txt},
         "Missing port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Not run at any point, so the error cannot depend on a handler.
        boost::asio::io_context loop;
        const auto error = startResponder(loop, c.description);
        // Stops here if there is no error, since the next line dereferences it.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->text, c.error);
    }
}

}  // namespace
}  // namespace kavra::mdns
