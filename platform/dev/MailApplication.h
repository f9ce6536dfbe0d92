#pragma once

#include "ns/Error.h"

#include <string>
#include <vector>

namespace dev {

// The device's mail application, as far as other applications meet it: it handles "mailto" URLs
// and keeps every one it is handed, in the order they came (the URL router leaves each in the
// application's inbox under URLSchemes/Inbox/, a property list {"url", "sourceApplication"}).
class MailApplication {
public:
    static constexpr const char* kBundleIdentifier = "com.veltrane.device.mail";

    // Makes the mail application the device's "mailto" handler unless one is registered already.
    static ns::ErrorOr<void> install();
    // The URLs handed to it so far, oldest first.
    static std::vector<std::string> receivedURLs();
};

} // namespace dev
