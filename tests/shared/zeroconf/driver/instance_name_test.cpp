// The announced instance name and TXT entry formed from the host name.
#include "shared/zeroconf/instance_name.hpp"

#include <gtest/gtest.h>

namespace kavra {
namespace {

TEST(InstanceName, LowerCasedAsAWholeWhileTxtKeepsTheCase) {
    struct Case {
        std::string hostname;
        std::string instance;
    } cases[] = {
        {"CamHost", "kavra@camhost"},
        {"camhost", "kavra@camhost"},
        {"PI-CAM-01.Lan", "kavra@pi-cam-01.lan"},
        {"", "kavra@"},
        // Unicode simple case mapping, one code point for one.
        {"K\xc3\x9c" "CHE", "kavra@k\xc3\xbc" "che"},                   // KÜCHE
        {"\xce\xa3\xce\x91\xce\xa3", "kavra@\xcf\x83\xce\xb1\xcf\x83"},  // ΣΑΣ: no final sigma
        {"\xc4\xb0", "kavra@i"},                                         // İ: simple mapping is i
        {"\xd0\x9a\xd0\x90\xd0\x9c", "kavra@\xd0\xba\xd0\xb0\xd0\xbc"},  // КАМ
        // Bytes that are not UTF-8 pass through; letters around them still change.
        {"A\xff" "B\xc3", "kavra@a\xff" "b\xc3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formInstanceName("Kavra", c.hostname), c.instance) << c.hostname;
        EXPECT_EQ(formTxt(c.hostname), std::vector<std::string>{"host=" + c.hostname});
    }
}

}  // namespace
}  // namespace kavra
