#include "dev/SystemInfo.h"

#include "ns/PropertyListFiles.h"
#include "ns/Sandbox.h"

namespace dev {

SystemInfo SystemInfo::current()
{
    SystemInfo info { "iPhone", "iPhone OS", "7.0" };
    auto plist = ns::readPropertyListFile(ns::Sandbox::deviceRoot() + "/device.plist");
    if (plist.isError() || !plist->isDictionary())
        return info;
    auto& traits = plist->dictionary();
    if (auto* idiom = traits.find("Idiom"); idiom && idiom->isString() && idiom->string() == "pad")
        info.model = "iPad";
    if (auto* version = traits.find("SystemVersion"); version && version->isString() && !version->string().empty())
        info.systemVersion = version->string();
    return info;
}

} // namespace dev
