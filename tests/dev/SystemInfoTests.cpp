#include "dev/Device.h"
#include "dev/SystemInfo.h"

#include "../support/TestSupport.h"

#include <gtest/gtest.h>

using namespace dev;

namespace {

// Puts the device that was current back when the case ends.
struct CurrentDeviceGuard {
    Device previous { Device::current() };
    ~CurrentDeviceGuard() { Device::setCurrentForTesting(previous); }
};

} // namespace

// What the device reports of itself follows its device.plist: a pad says it is one, with its own
// system version and screen.
TEST(SystemInfo, FollowsTheCurrentDevice)
{
    struct Case {
        const char* plist;
        const char* model;
        const char* version;
        double width, height, scale;
    };
    const Case cases[] = {
        { "{'idiom': 'pad', 'systemVersion': '7.1', 'screen': {'width': 768, 'height': 1024, 'scale': 1}}", "iPad",
            "7.1", 768, 1024, 1 },
        { "{'idiom': 'phone', 'systemVersion': '6.1.3', 'screen': {'width': 320, 'height': 480, 'scale': 2}}", "iPhone",
            "6.1.3", 320, 480, 2 },
        { "{}", "iPhone", "7.0", 320, 568, 2 },
    };
    CurrentDeviceGuard guard;
    for (auto& c : cases) {
        SCOPED_TRACE(c.plist);
        test::TempDir root;
        test::writePlistWithPython(root / "device.plist", c.plist);
        auto device = Device::load(root.path().string());
        ASSERT_FALSE(device.isError());
        Device::setCurrentForTesting(std::move(device.value()));
        auto info = SystemInfo::current();
        EXPECT_EQ(info.model, c.model);
        EXPECT_EQ(info.systemName, "iPhone OS");
        EXPECT_EQ(info.systemVersion, c.version);
        EXPECT_EQ(info.screenWidth, c.width);
        EXPECT_EQ(info.screenHeight, c.height);
        EXPECT_EQ(info.screenScale, c.scale);
    }
}
