// The -list table: aligned columns, every address, an IPv6 tcp:// URL in brackets, and the
// header alone when nothing was found.
#include "view/camera_table.hpp"

#include <gtest/gtest.h>

namespace kavra::view {
namespace {

using boost::asio::ip::make_address;

TEST(CameraTable, ColumnsLineUpAndUrlsNameBothEnds) {
    const std::vector<Camera> cameras{
        {"kavra-cama", "kavra@cama", "CamA", "CamA.local", {make_address("10.0.0.11"), make_address("fd00::11")}, 12345},
        {"kavra-pi", "kavra@pi", "", "pi.local", {make_address("fd00::2")}, 8000},
    };
    EXPECT_EQ(cameraTable(cameras, "wallhost", 8080),
              "NAME        HOST  ADDRESS             PORT   TCP                    HTTP\n"
              "kavra@cama  CamA  10.0.0.11,fd00::11  12345  tcp://10.0.0.11:12345  "
              "http://wallhost:8080/cameras/kavra-cama/live.ts\n"
              "kavra@pi    -     fd00::2             8000   tcp://[fd00::2]:8000   "
              "http://wallhost:8080/cameras/kavra-pi/live.ts\n");
}

TEST(CameraTable, ALinkLocalZoneIsEscapedInTheUrlAndShownPlainInTheLog) {
    // A zone of no interface, so that it prints as its number (one that fits a 32-bit long:
    // Asio reads the zone with atol).
    const Camera camera{"kavra-pi", "kavra@pi", "pi", "pi.local", {make_address("fe80::1%4000")}, 12345};
    EXPECT_EQ(cameraTcpUrl(camera), "tcp://[fe80::1%254000]:12345");
    EXPECT_EQ(cameraTcpUrl(camera, ZoneForm::plain), "tcp://[fe80::1%4000]:12345");
    // The log shows the address as the camera list does.
    EXPECT_NE(cameraTable({camera}, "wallhost", 8080).find(" fe80::1%4000 "), std::string::npos);
}

TEST(CameraTable, NoCameraIsTheHeaderAlone) {
    EXPECT_EQ(cameraTable({}, "wallhost", 8080), "NAME  HOST  ADDRESS  PORT  TCP  HTTP\n");
}

}  // namespace
}  // namespace kavra::view
