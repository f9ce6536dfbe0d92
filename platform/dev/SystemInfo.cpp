#include "dev/SystemInfo.h"

#include "dev/Device.h"

namespace dev {

SystemInfo SystemInfo::current()
{
    auto& device = Device::current();
    SystemInfo info;
    info.model = device.model();
    // The platform names its system so on the phone and on the pad alike.
    info.systemName = "iPhone OS";
    info.systemVersion = device.systemVersion();
    info.screenWidth = device.screenSize().width;
    info.screenHeight = device.screenSize().height;
    info.screenScale = device.screenScale();
    return info;
}

} // namespace dev
