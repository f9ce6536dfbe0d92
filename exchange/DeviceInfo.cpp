/*
 * Answers each question about the device by reading device.plist and falls back to a fixed default
 * when the value is missing or of the wrong type; no answer is kept between calls.
 */
#include "exchange/DeviceInfo.h"

#include "ns/PropertyListFiles.h"
#include "ns/Sandbox.h"
#include "ns/Value.h"

namespace {

ns::Value deviceValue(std::string_view key)
{
    auto plist = ns::readPropertyListFile(ns::Sandbox::deviceRoot() + "/device.plist");
    // An unreadable file or a root that is no dictionary gives an empty value, so each caller's
    // type check leads to its default.
    if (plist.isError() || !plist->isDictionary())
        return {};
    return plist->dictionary().get(key);
}

} // namespace

std::string exchangeDeviceSystemVersion()
{
    auto value = deviceValue("systemVersion");
    return value.isString() ? value.string() : "7.0";
}

double exchangeDeviceScreenScale()
{
    auto value = deviceValue("screenScale");
    return value.isNumber() ? value.doubleValue() : 1;
}

std::string exchangeDeviceName()
{
    auto value = deviceValue("name");
    return value.isString() ? value.string() : "Veltrane Device";
}

std::string exchangeDeviceAirFolder()
{
    auto value = deviceValue("nearbyAir");
    return value.isString() ? value.string() : std::string();
}
