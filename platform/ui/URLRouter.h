#pragma once

#include "ns/Error.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ns {
class FileDescriptorSource;
}

namespace ui {

// Opening URLs on the device. Which application or helper handles a scheme is kept in
// `URLSchemes/<scheme>.plist` under the device root, a property-list dictionary naming either
// {"application": bundle identifier} or {"command": [program, arguments...]}:
// - a URL for an application is left in that application's inbox,
//   `URLSchemes/Inbox/<bundle identifier>/`, one property list {"url", "sourceApplication"} per URL;
//   the running application watches its inbox and hears of each URL on the main run loop, in the
//   order they were opened;
// - a URL for a command runs the command with the URL as its last argument, detached, with
//   VELTRANE_DEVICE_ROOT naming the device, so scripts can play other applications.
// The device's browser takes every http and https URL no one else registered for. Every URL
// opened is written, one a line, to `OpenedURLs.log` of the device root.
// Main thread only.
class URLRouter {
public:
    // Any application of the device registers schemes and leaves URLs: only a regular file of at
    // most this many bytes is read.
    static constexpr uint64_t kMaxRegistrationLength = 1 << 20;

    static URLRouter& shared();

    // Hands `url` to the handler of its scheme; false when no one handles it.
    bool openURL(const std::string& url);
    bool canOpenURL(const std::string& url) const;

    // This application handles `scheme` from now on.
    ns::ErrorOr<void> registerScheme(const std::string& scheme);
    // Every scheme of the main bundle's CFBundleURLTypes.
    void registerSchemesOfMainBundle();

    using URLHandler = std::function<void(const std::string& url, const std::string& sourceApplication)>;
    // Starts delivering the URLs left for this application (those waiting first) to `handler`, on
    // the main run loop. A second call replaces the handler.
    ns::ErrorOr<void> startReceiving(URLHandler handler);
    void stopReceiving();

    // A handler inside this process for a scheme, ahead of the device's registry; called on a later
    // turn of the main run loop.
    void setHandlerForTesting(const std::string& scheme, URLHandler);

    static std::string schemesDirectory();
    static std::string openedURLsLogPath();
    static std::string inboxDirectory(const std::string& bundleIdentifier);
    static std::string schemeOf(const std::string& url);

    URLRouter(const URLRouter&) = delete;
    URLRouter& operator=(const URLRouter&) = delete;

private:
    URLRouter() = default;
    bool openWithHandler(const std::string& url);
    void drainInbox();

    std::map<std::string, URLHandler> m_testHandlers;
    URLHandler m_handler;
    int m_inotify { -1 };
    std::shared_ptr<ns::FileDescriptorSource> m_source;
};

} // namespace ui
