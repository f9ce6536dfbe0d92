#pragma once

#include "exchange/AppCommunicateData.h"
#include "ns/Value.h"

#include <memory>
#include <optional>
#include <string>

namespace ui {
class Pasteboard;
}

// Records of the hand-over, kept per application id on the device's shared pasteboards: before
// iOS 7 the record dictionary on "wechat_data" and its file bytes on "wechat_file", from iOS 7 the
// whole record on the general pasteboard. Every value lies under the type "content", and a read
// consumes what it read.
class AppCommunicate {
public:
    static std::string getDataPasteboardName() { return "wechat_data"; }
    static std::string getFilePasteboardName() { return "wechat_file"; }
    static std::shared_ptr<ui::Pasteboard> getDataPasteboard();
    static std::shared_ptr<ui::Pasteboard> getFilePasteboard();
    static std::shared_ptr<ui::Pasteboard> getDataPasteboardForiOS7Plus();

    // The dictionary of every application's record, consumed when it decodes.
    static std::optional<ns::Dictionary> propertyListForAllApp();
    static std::optional<ns::Dictionary> propertyListForAllAppForiOS7Plus();
    static std::optional<ns::Dictionary> propertyListForAppID(const std::optional<std::string>& appID);
    static std::optional<ns::Dictionary> propertyListForAppIDForiOS7Plus(const std::optional<std::string>& appID);
    static bool setPropertyList(const std::optional<ns::Dictionary>&, const std::optional<std::string>& appID);
    static bool setPropertyListForiOS7Plus(
        const std::optional<ns::Dictionary>&, const std::optional<std::string>& appID);

    static bool setFileData(const std::optional<ns::Data>&, const std::optional<std::string>& appID);
    static std::optional<ns::Data> fileDataForAppID(const std::optional<std::string>& appID);

    static bool setAppCommunicateData(
        const std::shared_ptr<AppCommunicateData>&, const std::optional<std::string>& appID);
    static std::shared_ptr<AppCommunicateData> appCommunicateDataForAppID(const std::optional<std::string>& appID);

private:
    static std::optional<ns::Dictionary> takeDictionary(const std::shared_ptr<ui::Pasteboard>&);
};
