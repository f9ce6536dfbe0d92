#pragma once

#include "ns/Data.h"
#include "ns/Value.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A key-value store over the device keychain's generic-password items of one service (by default
// the application's bundle identifier), optionally within an access group. Items carry the key as
// account and as generic attribute; strings are stored as UTF-8.
//
// The static operations act on the keychain at once; a missing service means the default one. An
// instance collects set values in memory (visible to its own reads at once) and writes them on
// synchronize(); removals are never pending.
class KeyChainStore {
public:
    static std::string defaultService();
    static void setDefaultService(std::string);

    static std::unique_ptr<KeyChainStore> keyChainStore();
    static std::unique_ptr<KeyChainStore> keyChainStoreWithService(
        std::optional<std::string_view> service, std::optional<std::string_view> accessGroup = std::nullopt);

    // Nothing for a missing key or item.
    static std::optional<ns::Data> dataForKey(std::optional<std::string_view> key,
        std::optional<std::string_view> service, std::optional<std::string_view> accessGroup);
    // Nothing as well when the data is not UTF-8.
    static std::optional<std::string> stringForKey(std::optional<std::string_view> key,
        std::optional<std::string_view> service, std::optional<std::string_view> accessGroup);
    // Adds or updates the item; missing data removes it. True on success; a removal that failed is
    // a failure, and removing an item that is not there succeeds.
    static bool setData(const std::optional<ns::Data>&, std::optional<std::string_view> key,
        std::optional<std::string_view> service, std::optional<std::string_view> accessGroup);
    static bool setString(std::optional<std::string_view>, std::optional<std::string_view> key,
        std::optional<std::string_view> service, std::optional<std::string_view> accessGroup);
    // True when the item was deleted or was not there; false for a missing key or another failure.
    static bool removeItemForKey(std::optional<std::string_view> key, std::optional<std::string_view> service,
        std::optional<std::string_view> accessGroup);
    // The attributes (with the data) of every item of the service and group; nothing when there is
    // none or the keychain cannot be read.
    static std::optional<ns::Array> itemsForService(
        std::optional<std::string_view> service, std::optional<std::string_view> accessGroup);
    // True when every item was deleted (also when there was none).
    static bool removeAllItemsForService(
        std::optional<std::string_view> service, std::optional<std::string_view> accessGroup);

    // A missing service is the default service.
    explicit KeyChainStore(std::optional<std::string_view> service = std::nullopt,
        std::optional<std::string_view> accessGroup = std::nullopt);

    const std::string& service() const { return m_service; }
    const std::optional<std::string>& accessGroup() const { return m_accessGroup; }

    // Pending until synchronize(); missing data removes the key (see removeItemForKey).
    void setData(const std::optional<ns::Data>&, std::optional<std::string_view> key);
    std::optional<ns::Data> dataForKey(std::optional<std::string_view> key) const;
    void setString(std::optional<std::string_view>, std::optional<std::string_view> key);
    std::optional<std::string> stringForKey(std::optional<std::string_view> key) const;
    // Drops the pending value of the key if there is one (a stored item stays); otherwise deletes the
    // stored item at once.
    bool removeItemForKey(std::optional<std::string_view> key);
    // Drops every pending value and deletes every item of the store's service and group.
    bool removeAllItems();
    // Writes every pending value. An entry that could not be written stays pending, so a later
    // synchronize() can try again; true when all were written.
    bool synchronize();

    // Subscripts: stringForKey and setString.
    std::optional<std::string> objectForKeyedSubscript(std::string_view key) const { return stringForKey(key); }
    void setObject(std::optional<std::string_view> value, std::string_view key) { setString(value, key); }

    // One dictionary per item with "Service", "Account", "AccessGroup" and "Value" (the text, or the
    // data when it is not UTF-8).
    std::string description() const;

    size_t pendingCountForTesting() const { return m_itemsToUpdate.size(); }

private:
    std::map<std::string, ns::Data> m_itemsToUpdate;
    std::string m_service;
    std::optional<std::string> m_accessGroup;
};
