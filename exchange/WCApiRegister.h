#pragma once

#include "ns/Value.h"

#include <memory>
#include <optional>
#include <string>

namespace ui {
class Pasteboard;
}

// The registration entry that tells the messenger about this application: a dictionary from
// application id to entry on the pasteboard "wechat_register", other applications' entries kept.
class WCApiRegister {
public:
    static std::string getRegisterPasteboardName() { return "wechat_register"; }
    static std::optional<ns::Dictionary> getRegisterDictionary(const std::shared_ptr<ui::Pasteboard>&);
    // The path of the application's icon file; nothing when the bundle has no information dictionary.
    static std::optional<std::string> getIconString();
    static ns::Dictionary buildAppDictionary(const std::string& appID, const std::optional<ns::Dictionary>& oldEntry);
    static bool registerApp(const std::optional<std::string>& appID);
    static bool registerApp(const std::optional<std::string>& appID, const std::optional<std::string>& description);
};
