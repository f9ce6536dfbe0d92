/*
 * Records this application in a shared pasteboard dictionary keyed by application id. registerApp
 * reads the dictionary already there, has buildAppDictionary make a fresh entry from the bundle,
 * its icon and the clock, then writes the whole dictionary back as one property list. The previous
 * entry under the same id is consulted only for its first launch time, so everything else in it is
 * replaced.
 */
#include "exchange/WCApiRegister.h"

#include "exchange/AppCommunicateData.h"
#include "exchange/WeChatApiUtil.h"
#include "ns/Bundle.h"
#include "ns/Date.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/MainThreadAllowances.h"
#include "ns/String.h"
#include "ui/Pasteboard.h"

#include <cmath>

namespace {

constexpr const char* kContentType = "content";

std::optional<std::string> pickIconName(const ns::Array& names, bool retina)
{
    for (auto& name : names) {
        if (name.isString() && ns::containsString(name.string(), "@2x") == retina)
            return name.string();
    }
    if (!names.empty() && names.back().isString())
        return names.back().string();
    return std::nullopt;
}

long nowSince1970() { return static_cast<long>(std::floor(ns::Date::now().timeIntervalSince1970())); }

} // namespace

std::optional<ns::Dictionary> WCApiRegister::getRegisterDictionary(const std::shared_ptr<ui::Pasteboard>& pasteboard)
{
    if (!pasteboard)
        return std::nullopt;
    auto plist
        = WeChatApiUtil::propertyListFromData(pasteboard->dataForPasteboardType(kContentType, WCLimits::kRecord));
    if (!plist || !plist->isDictionary())
        return std::nullopt;
    return plist->dictionary();
}

std::optional<std::string> WCApiRegister::getIconString()
{
    auto bundle = ns::Bundle::mainBundle();
    if (!bundle || bundle->infoDictionary().empty())
        return std::nullopt;
    bool retina = WeChatApiUtil::is2xScreen();
    std::string fallback = retina ? "Icon@2x.png" : "Icon.png";
    std::optional<std::string> name;
    // An array here settles the choice: CFBundleIconFile is looked at only when there is no such
    // array, and the default chosen by screen scale covers whatever is left unnamed.
    auto& files = bundle->objectForInfoDictionaryKey("CFBundleIconFiles");
    if (files.isArray())
        name = files.array().empty() ? fallback : pickIconName(files.array(), retina).value_or(fallback);
    else if (auto& file = bundle->objectForInfoDictionaryKey("CFBundleIconFile"); file.isString())
        name = file.string();
    return ns::format("%@/%@", bundle->bundlePath(), name.value_or(fallback));
}

ns::Dictionary WCApiRegister::buildAppDictionary(
    const std::string& appID, const std::optional<ns::Dictionary>& oldEntry)
{
    auto bundle = ns::Bundle::mainBundle();
    auto& files = ns::FileManager::defaultManager();
    ns::Dictionary entry;
    if (auto path = getIconString()) {
        ns::AllowedOnMainThread allowed(ns::MainThreadAllowance::BundleResources);
        auto icon = files.contentsAtPath(*path);
        // The name may point to a file that cannot be read, so plain Icon.png is tried next; if
        // that fails too, the entry simply has no appIcon.
        if (icon.isError() && bundle)
            icon = files.contentsAtPath(bundle->bundlePath() + "/Icon.png");
        if (icon.hasValue())
            entry.set("appIcon", ns::Value(icon.release()));
    }
    if (bundle) {
        auto& identifier = bundle->objectForInfoDictionaryKey("CFBundleIdentifier");
        if (identifier.isString())
            entry.set("appIdentifier", identifier);
        auto& displayName = bundle->objectForInfoDictionaryKey("CFBundleDisplayName");
        auto& bundleName = bundle->objectForInfoDictionaryKey("CFBundleName");
        if (displayName.isString() && !displayName.string().empty())
            entry.set("appName", displayName);
        else if (bundleName.isString())
            entry.set("appName", bundleName);
    }
    auto now = ns::format("%ld", nowSince1970());
    // The first launch time is copied unchanged from the old entry, so registering again renews
    // only the other time.
    const ns::Value* firstLaunch = oldEntry ? oldEntry->find("firstLaunchTime") : nullptr;
    entry.set("firstLaunchTime", firstLaunch ? *firstLaunch : ns::Value(now));
    entry.set("laststLaunchTime", ns::Value(now));
    entry.set("appID", ns::Value(appID));
    return entry;
}

bool WCApiRegister::registerApp(const std::optional<std::string>& appID) { return registerApp(appID, std::nullopt); }

bool WCApiRegister::registerApp(const std::optional<std::string>& appID, const std::optional<std::string>& description)
{
    if (!appID)
        return false;
    auto pasteboard = ui::Pasteboard::pasteboardWithName(getRegisterPasteboardName(), true);
    if (!pasteboard)
        return false;
    pasteboard->setPersistent(true);
    // A missing or unreadable record counts as an empty dictionary, so the first registration
    // needs no separate path.
    auto all = getRegisterDictionary(pasteboard).value_or(ns::Dictionary());
    std::optional<ns::Dictionary> old;
    if (auto& previous = all.get(*appID); previous.isDictionary())
        old = previous.dictionary();
    auto entry = buildAppDictionary(*appID, old);
    if (description) {
        // The length is counted in UTF-16 units. A description outside the range is left out, and
        // the registration still goes ahead.
        auto length = ns::utf16Length(*description);
        if (length >= 1 && length <= WCLimits::kRegisterDescription)
            entry.set("appDescriptionSDK", ns::Value(*description));
    }
    all.set(*appID, ns::Value(std::move(entry)));
    auto data = WeChatApiUtil::dataFromPropertyList(ns::Value(std::move(all)));
    return data && pasteboard->setData(*data, kContentType).hasValue();
}
