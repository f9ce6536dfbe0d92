#pragma once

#include "ns/Error.h"

#include <optional>
#include <string>

namespace dev {

// The device's ubiquity container: a folder outside the device root, shared by every device of one
// user, named in device.plist:
//
//   ubiquityContainer      string  the folder (a relative path is taken from the device root)
//   ubiquityIdentityToken  string  who is signed in; absent or empty: nobody, so no container
//   ubiquityDeviceID       string  this device's name inside the container, made on first use
//
// The file is read on every question, so a person (or a test) who edits it while the application
// runs signs in, signs out or switches accounts at once.
class UbiquityContainer {
public:
    // The container's folder (created when missing), or nothing when the device offers none or
    // nobody is signed in. Only the default container exists: any other identifier answers nothing.
    static std::optional<std::string> URLForUbiquityContainerIdentifier(
        const std::optional<std::string>& identifier = std::nullopt);
    // The signed-in user's token, or nothing.
    static std::optional<std::string> ubiquityIdentityToken();
    // The device's own name in the container (a UUID kept in device.plist).
    static ns::ErrorOr<std::string> deviceIdentifier();
};

} // namespace dev
