/*
 * Probes the device and the messenger, builds their URLs and converts property lists to and from
 * data. The two device probes keep their answers in file-level variables, while the messenger is
 * asked afresh on each call through the URL router or a pasteboard. Failures travel as empty
 * optionals, so the result of one step can be handed straight to the next.
 */
#include "exchange/WeChatApiUtil.h"

#include "dev/Device.h"
#include "exchange/AppCommunicateData.h"
#include "ns/Format.h"
#include "ns/PropertyListSerialization.h"
#include "ns/String.h"
#include "ui/Pasteboard.h"
#include "ui/URLRouter.h"

namespace {

// Zero stands for "not read yet"; isiOS7plus asks the device again as long as the value is under
// 0.1.
double s_systemVersion = 0;
std::optional<bool> s_is2xScreen;

} // namespace

bool WeChatApiUtil::isiOS7plus()
{
    if (s_systemVersion < 0.1)
        s_systemVersion = ns::Value(dev::Device::current().systemVersion()).doubleValue();
    return s_systemVersion > 6.9;
}

bool WeChatApiUtil::is2xScreen()
{
    if (!s_is2xScreen)
        s_is2xScreen = dev::Device::current().screenScale() == 2;
    return *s_is2xScreen;
}

void WeChatApiUtil::resetCachedProbesForTesting()
{
    s_systemVersion = 0;
    s_is2xScreen.reset();
}

// Missing data and data that does not decode both come back as nothing, so callers have a single
// failure to check and can pass a pasteboard read in directly.
std::optional<ns::Value> WeChatApiUtil::propertyListFromData(const std::optional<ns::Data>& data)
{
    if (!data)
        return std::nullopt;
    auto plist = ns::PropertyListSerialization::propertyListWithData(*data);
    if (plist.isError())
        return std::nullopt;
    return plist.release();
}

std::optional<ns::Data> WeChatApiUtil::dataFromPropertyList(const std::optional<ns::Value>& plist)
{
    if (!plist)
        return std::nullopt;
    auto data = ns::PropertyListSerialization::dataWithPropertyList(*plist, ns::PropertyListFormat::Binary);
    if (data.isError())
        return std::nullopt;
    return data.release();
}

std::optional<std::string> WeChatApiUtil::getWeChatUrl(const std::optional<std::string>& appID)
{
    if (!appID)
        return std::nullopt;
    return ns::format("weixin://app/%@/", *appID);
}

std::optional<std::string> WeChatApiUtil::getWeChatUrl(
    const std::optional<std::string>& appID, const std::string& extra)
{
    auto url = getWeChatUrl(appID);
    if (!url || extra.empty())
        return url;
    return ns::format("%@%@", *url, extra);
}

std::optional<std::string> WeChatApiUtil::getAppUrl(const std::optional<std::string>& appID)
{
    if (!appID)
        return std::nullopt;
    return ns::format("%@%@://", "", *appID);
}

std::optional<std::string> WeChatApiUtil::getAppUrlWithPlatformId(const std::optional<std::string>& appID)
{
    if (!appID)
        return std::nullopt;
    return ns::format("%@%@://%@", "", *appID, "platformId=wechat");
}

bool WeChatApiUtil::isAppOpenUrl(const std::string& url, const std::optional<std::string>& appID)
{
    if (!appID)
        return false;
    return ns::hasPrefix(url, *appID + "://");
}

bool WeChatApiUtil::isAppInstalled(const std::optional<std::string>& appID)
{
    auto url = getAppUrl(appID);
    return url && ui::URLRouter::shared().canOpenURL(*url);
}

bool WeChatApiUtil::launchApp(const std::optional<std::string>& appID)
{
    auto url = getAppUrl(appID);
    return url && ui::URLRouter::shared().openURL(*url);
}

bool WeChatApiUtil::isWCAppSupportApi() { return ui::URLRouter::shared().canOpenURL("wechat://"); }

std::optional<std::string> WeChatApiUtil::internalGetSDKVersion()
{
    auto pasteboard = ui::Pasteboard::pasteboardWithName("wechat_sdk_infomation", false);
    if (!pasteboard)
        return std::nullopt;
    auto plist = propertyListFromData(pasteboard->dataForPasteboardType("content", WCLimits::kRecord));
    if (!plist || !plist->isDictionary())
        return std::nullopt;
    auto& version = plist->dictionary().get("version");
    if (!version.isString())
        return std::nullopt;
    return version.string();
}

std::string WeChatApiUtil::getSDKVersion()
{
    // A version found on the pasteboard wins without asking the URL router, which is consulted
    // only to choose between the two fallbacks.
    if (auto version = internalGetSDKVersion())
        return *version;
    return isWCAppSupportApi() ? "1.0" : "";
}
