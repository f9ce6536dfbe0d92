#pragma once

#include "ns/Value.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace sec {

// Status codes of the keychain item functions.
inline constexpr int32_t errSecSuccess = 0;
inline constexpr int32_t errSecIO = -36;
inline constexpr int32_t errSecParam = -50;
inline constexpr int32_t errSecNotAvailable = -25291;
inline constexpr int32_t errSecDuplicateItem = -25299;
inline constexpr int32_t errSecItemNotFound = -25300;
inline constexpr int32_t errSecDecode = -26275;

// Item attributes and query keys, with the platform's own values.
inline constexpr const char* kSecClass = "class";
inline constexpr const char* kSecClassGenericPassword = "genp";
inline constexpr const char* kSecAttrService = "svce";
inline constexpr const char* kSecAttrAccount = "acct";
inline constexpr const char* kSecAttrLabel = "labl";
inline constexpr const char* kSecAttrGeneric = "gena";
inline constexpr const char* kSecAttrAccessGroup = "agrp";
inline constexpr const char* kSecAttrAccessible = "pdmn";
inline constexpr const char* kSecAttrAccessibleAfterFirstUnlock = "ck";
inline constexpr const char* kSecValueData = "v_Data";
inline constexpr const char* kSecReturnData = "r_Data";
inline constexpr const char* kSecReturnAttributes = "r_Attributes";
inline constexpr const char* kSecMatchLimit = "m_Limit";
inline constexpr const char* kSecMatchLimitOne = "m_LimitOne";
inline constexpr const char* kSecMatchLimitAll = "m_LimitAll";

// The device's store of generic-password items, kept in an encrypted file of the device root
// (`Keychains/` inside it). Items are dictionaries of attributes (service, account, label, generic,
// access group, accessibility ...) with their secret under kSecValueData; an item is identified by
// its service, account and access group. A query matches the items whose attributes equal every
// attribute it names. A damaged file (changed, cut short, or unreadable with the device's key) is
// set aside and reported once, in the log and by the error of the operation that met it; the
// keychain starts empty after it.
class Keychain {
public:
    // The keychain of the device this process runs on.
    static Keychain& shared();
    // A keychain whose files live in `deviceRoot`/Keychains.
    explicit Keychain(std::string deviceRoot);

    int32_t add(const ns::Dictionary& attributes);
    // `result` receives, for the first match, its data (kSecReturnData), its attributes
    // (kSecReturnAttributes, with the data when both are asked), or with kSecMatchLimitAll an
    // array with one such entry per match.
    int32_t copyMatching(const ns::Dictionary& query, ns::Value* result = nullptr);
    int32_t update(const ns::Dictionary& query, const ns::Dictionary& attributesToUpdate);
    int32_t remove(const ns::Dictionary& query);

    const std::string& itemsPath() const { return m_itemsPath; }

private:
    int32_t load(ns::Array& items);
    int32_t decode(const std::string& contents, ns::Array& items);
    void setAsideDamagedItems();
    int32_t save(const ns::Array& items);
    int32_t keys(std::string& encryption, std::string& authentication, bool create);

    std::string m_folder;
    std::string m_itemsPath;
    std::string m_keyPath;
    // Guards: the items file and the key file, read and written as one.
    std::mutex m_lock;
};

} // namespace sec
