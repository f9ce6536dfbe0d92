#pragma once

#include "ns/Error.h"

#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* SimpleKeychainErrorDomain = "SimpleKeychainErrorDomain";
// A required argument is missing.
inline constexpr int64_t SimpleKeychainErrorMissingArgument = -2000;
// An item was found without password data, or vanished between the attribute and the data query.
inline constexpr int64_t SimpleKeychainErrorNoPassword = -1999;

enum class UpdateExisting : bool { No, Yes };

// Passwords for a user name under a service name, kept as generic-password items of the device's
// keychain (account = the user name, service and label = the service name). Failures are errors in
// "SimpleKeychainErrorDomain" whose code is the keychain's status where there is one.
class SimpleKeychain {
public:
    // Nothing, and no error, when there is no such item.
    static ns::ErrorOr<std::optional<std::string>> getPasswordForUsername(
        std::optional<std::string_view> username, std::optional<std::string_view> serviceName);
    // Succeeds when the password is stored, was already equal, or an existing one stays because
    // `updateExisting` is No.
    static ns::ErrorOr<void> storeUsername(std::optional<std::string_view> username,
        std::optional<std::string_view> password, std::optional<std::string_view> serviceName, UpdateExisting);
    // An absent item is an error (the keychain's not-found status).
    static ns::ErrorOr<void> deleteItemForUsername(
        std::optional<std::string_view> username, std::optional<std::string_view> serviceName);
};
