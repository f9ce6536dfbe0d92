#pragma once

#include "ns/Data.h"
#include "ns/Value.h"

#include <optional>
#include <string>

// Probes of the device and the messenger, the messenger's URLs and property-list coding for the
// hand-over records. Class methods only; every one answers nothing or false on bad input.
class WeChatApiUtil {
public:
    // The system version read as a decimal number is above 6.9. Read once, and kept once it is at
    // least 0.1.
    static bool isiOS7plus();
    // The main screen's scale is 2 (a screen without a scale counts as 1). Read once and kept.
    static bool is2xScreen();
    static void resetCachedProbesForTesting();

    static std::optional<ns::Value> propertyListFromData(const std::optional<ns::Data>&);
    // Binary property list.
    static std::optional<ns::Data> dataFromPropertyList(const std::optional<ns::Value>&);

    // "weixin://app/<id>/", with `extra` appended when it is not empty.
    static std::optional<std::string> getWeChatUrl(const std::optional<std::string>& appID);
    static std::optional<std::string> getWeChatUrl(const std::optional<std::string>& appID, const std::string& extra);
    // "<id>://"
    static std::optional<std::string> getAppUrl(const std::optional<std::string>& appID);
    // "<id>://platformId=wechat"
    static std::optional<std::string> getAppUrlWithPlatformId(const std::optional<std::string>& appID);
    static bool isAppOpenUrl(const std::string& url, const std::optional<std::string>& appID);

    static bool isAppInstalled(const std::optional<std::string>& appID);
    static bool launchApp(const std::optional<std::string>& appID);
    static bool isWCAppSupportApi();

    // The messenger's client-interface version it left on "wechat_sdk_infomation".
    static std::optional<std::string> internalGetSDKVersion();
    // That version; else "1.0" when the messenger supports the interface, else "".
    static std::string getSDKVersion();
};
