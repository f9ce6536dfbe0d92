/*
 * Registers a handler for "mailto" by writing a property list into the router's schemes directory,
 * and reads back the URLs from that handler's inbox. The bundle identifier ties the two together:
 * it is written into the entry and selects the inbox.
 */
#include "dev/MailApplication.h"

#include "ns/FileManager.h"
#include "ns/PropertyListFiles.h"
#include "ui/URLRouter.h"

#include <algorithm>

namespace dev {

ns::ErrorOr<void> MailApplication::install()
{
    auto& files = ns::FileManager::defaultManager();
    auto directory = ui::URLRouter::schemesDirectory();
    auto path = directory + "/mailto.plist";
    // An existing entry is kept whatever it names, so repeated calls succeed without writing.
    if (files.fileExistsAtPath(path))
        return {};
    NS_TRY(files.createDirectoryAtPath(directory, ns::IntermediateDirectories::Yes));
    ns::Dictionary entry;
    entry.set("application", ns::Value(kBundleIdentifier));
    return ns::writePropertyListFile(path, ns::Value(std::move(entry)));
}

std::vector<std::string> MailApplication::receivedURLs()
{
    auto& files = ns::FileManager::defaultManager();
    auto inbox = ui::URLRouter::inboxDirectory(kBundleIdentifier);
    auto names = files.contentsOfDirectoryAtPath(inbox);
    if (names.isError())
        return {};
    auto sorted = names.value();
    // Names compare as strings, so the result follows file name order. Entries that are unreadable
    // or lack a string "url" are skipped.
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> urls;
    for (auto& name : sorted) {
        if (!name.ends_with(".plist"))
            continue;
        auto plist = ns::readPropertyListFile(inbox + "/" + name);
        if (plist.isError() || !plist->isDictionary())
            continue;
        if (auto& url = plist->dictionary().get("url"); url.isString())
            urls.push_back(url.string());
    }
    return urls;
}

} // namespace dev
