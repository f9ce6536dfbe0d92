// The application's start and life: what it reports about the device.
#include "AppTestSupport.h"

#include "dev/Device.h"

#include <gtest/gtest.h>

TEST(Lifecycle, TheDeviceReportNamesTheServiceAndKindOfTheIdiom)
{
    for (bool pad : { false, true }) {
        SCOPED_TRACE(pad);
        apptest::Device device;
        auto traits = dev::Device::defaults(pad ? dev::UserInterfaceIdiom::Pad : dev::UserInterfaceIdiom::Phone);
        traits.setValue("pushServerHost", ns::Value("127.0.0.1:8123"));
        dev::Device::setCurrentForTesting(traits);
        VLAppDelegate::registerConfig();
        auto parsed = test::python(R"(
import sys
from urllib.parse import urlsplit, parse_qs
url = urlsplit(sys.argv[1])
query = parse_qs(url.query, strict_parsing=True)
print(url.scheme, url.netloc, url.path, query["ver"], query["app_ver"])
)",
            { VLAppDelegate::deviceReportURL() });
        EXPECT_EQ(parsed,
            pad ? "http 127.0.0.1:8123 /app/ivelt_hd/device_token ['hd'] ['11']\n"
                : "http 127.0.0.1:8123 /app/ivelt/device_token ['iphone'] ['11']\n");
    }
}
