/*
 * Reads, stores and deletes the password of a user name under a service in the device keychain.
 * The operations address their item through the same account and service query and keep no state
 * between calls. Storing first reads what is there and from that chooses to leave, update or add;
 * an item without usable password data is deleted before the new one is added. Missing arguments
 * are refused before the keychain is touched.
 */
#include "kit/keychain/SimpleKeychain.h"

#include "ns/String.h"
#include "sec/Keychain.h"

using namespace sec;

namespace {

ns::Error keychainError(int64_t code) { return ns::Error(SimpleKeychainErrorDomain, code); }

// Holds the attributes that pick out an item, so that a read, an update, an add and a delete for
// the same pair meet the same one.
ns::Dictionary itemQuery(std::string_view username, std::string_view serviceName)
{
    ns::Dictionary query;
    query.set(kSecClass, kSecClassGenericPassword);
    query.set(kSecAttrAccount, username);
    query.set(kSecAttrService, serviceName);
    return query;
}

} // namespace

ns::ErrorOr<std::optional<std::string>> SimpleKeychain::getPasswordForUsername(
    std::optional<std::string_view> username, std::optional<std::string_view> serviceName)
{
    if (!username || !serviceName)
        return keychainError(SimpleKeychainErrorMissingArgument);
    auto& keychain = Keychain::shared();
    ns::Dictionary query = itemQuery(*username, *serviceName);
    query.set(kSecReturnAttributes, true);
    ns::Value attributes;
    // Asking for the attributes first tells an absent item, which is no error, from one that
    // exists without password data.
    int32_t status = keychain.copyMatching(query, &attributes);
    if (status == errSecItemNotFound)
        return std::optional<std::string>();
    if (status != errSecSuccess)
        return keychainError(status);

    query.remove(kSecReturnAttributes);
    query.set(kSecReturnData, true);
    ns::Value data;
    status = keychain.copyMatching(query, &data);
    // The item was there a moment ago, so not-found now means it has no password or has just gone;
    // another failure status is passed on.
    if (status != errSecSuccess)
        return keychainError(status == errSecItemNotFound ? SimpleKeychainErrorNoPassword : status);
    // Password data that is not text is no password this class can hand out.
    if (!data.isData() || !ns::isValidUtf8(data.data().view()))
        return keychainError(SimpleKeychainErrorNoPassword);
    return std::optional<std::string>(data.data().toString());
}

ns::ErrorOr<void> SimpleKeychain::storeUsername(std::optional<std::string_view> username,
    std::optional<std::string_view> password, std::optional<std::string_view> serviceName,
    UpdateExisting updateExisting)
{
    if (!username || !password || !serviceName)
        return keychainError(SimpleKeychainErrorMissingArgument);
    auto existing = getPasswordForUsername(username, serviceName);
    std::optional<std::string> existingPassword;
    if (existing.isError()) {
        if (existing.error().code() != SimpleKeychainErrorNoPassword)
            return existing.error();
        // An item without a usable password is in the way: it goes, and a new one is added.
        NS_TRY(deleteItemForUsername(username, serviceName));
    } else {
        existingPassword = existing.value();
    }
    // An equal password needs no write, whatever updateExisting says; with No, a different one
    // stays too and the call still succeeds.
    if (existingPassword && (*existingPassword == *password || updateExisting == UpdateExisting::No))
        return {};

    auto& keychain = Keychain::shared();
    // For an update this dictionary is the search query; for an add it is the new item itself.
    ns::Dictionary item = itemQuery(*username, *serviceName);
    item.set(kSecAttrLabel, *serviceName);
    int32_t status;
    if (existingPassword) {
        ns::Dictionary change;
        change.set(kSecValueData, ns::Data::fromString(*password));
        status = keychain.update(item, change);
    } else {
        item.set(kSecValueData, ns::Data::fromString(*password));
        status = keychain.add(item);
    }
    if (status != errSecSuccess)
        return keychainError(status);
    return {};
}

ns::ErrorOr<void> SimpleKeychain::deleteItemForUsername(
    std::optional<std::string_view> username, std::optional<std::string_view> serviceName)
{
    if (!username || !serviceName)
        return keychainError(SimpleKeychainErrorMissingArgument);
    ns::Dictionary query = itemQuery(*username, *serviceName);
    query.set(kSecReturnAttributes, true);
    int32_t status = Keychain::shared().remove(query);
    if (status != errSecSuccess)
        return keychainError(status);
    return {};
}
