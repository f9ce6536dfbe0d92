/*
 * Stores data and text as generic-password keychain items, each identified by a service, a key and
 * an optional access group. The static methods go to the keychain at once. An instance fixes its
 * service and group when built and stages its writes in m_itemsToUpdate, from where synchronize
 * writes them to the keychain. Its reads look at the staged writes first and then at the keychain.
 * The text methods convert to or from bytes and rely on the data methods.
 */
#include "kit/keychain/KeyChainStore.h"

#include "ns/Sandbox.h"
#include "ns/String.h"
#include "sec/Keychain.h"

#include <mutex>

using namespace sec;

namespace {

std::mutex s_defaultServiceLock;
// Guards: s_defaultService (set on first use or by setDefaultService).
std::optional<std::string> s_defaultService;

// Only an absent service selects the default; an empty one is used as given. The fallback takes
// s_defaultServiceLock, so this must not be called with that lock held.
std::string serviceOrDefault(std::optional<std::string_view> service)
{
    return service ? std::string(*service) : KeyChainStore::defaultService();
}

ns::Dictionary baseQuery(std::string_view service, std::optional<std::string_view> accessGroup)
{
    ns::Dictionary query;
    query.set(kSecClass, kSecClassGenericPassword);
    query.set(kSecAttrService, service);
    if (accessGroup)
        query.set(kSecAttrAccessGroup, *accessGroup);
    return query;
}

ns::Dictionary itemQuery(std::string_view key, std::string_view service, std::optional<std::string_view> accessGroup)
{
    ns::Dictionary query = baseQuery(service, accessGroup);
    // The key goes into both attributes, and both take part in the match. The static setData
    // builds new items from this same query, so what it stores is what later lookups ask for.
    query.set(kSecAttrGeneric, key);
    query.set(kSecAttrAccount, key);
    return query;
}

// Bytes that are not valid UTF-8 give nothing, so callers of stringForKey cannot tell them from a
// missing item; dataForKey still returns them.
std::optional<std::string> textOf(const std::optional<ns::Data>& data)
{
    if (!data || !ns::isValidUtf8(data->view()))
        return std::nullopt;
    return data->toString();
}

// The view points into group, which must outlive it and stay unchanged meanwhile; callers pass the
// m_accessGroup member.
std::optional<std::string_view> groupView(const std::optional<std::string>& group)
{
    return group ? std::optional<std::string_view>(*group) : std::nullopt;
}

} // namespace

std::string KeyChainStore::defaultService()
{
    std::lock_guard lock(s_defaultServiceLock);
    // The application identifier is looked up only if no service has been set before the first
    // use.
    if (!s_defaultService)
        s_defaultService = ns::Sandbox::applicationIdentifier();
    return *s_defaultService;
}

void KeyChainStore::setDefaultService(std::string service)
{
    std::lock_guard lock(s_defaultServiceLock);
    s_defaultService = std::move(service);
}

std::unique_ptr<KeyChainStore> KeyChainStore::keyChainStore() { return std::make_unique<KeyChainStore>(); }

std::unique_ptr<KeyChainStore> KeyChainStore::keyChainStoreWithService(
    std::optional<std::string_view> service, std::optional<std::string_view> accessGroup)
{
    return std::make_unique<KeyChainStore>(service, accessGroup);
}

std::optional<ns::Data> KeyChainStore::dataForKey(std::optional<std::string_view> key,
    std::optional<std::string_view> service, std::optional<std::string_view> accessGroup)
{
    if (!key)
        return std::nullopt;
    ns::Dictionary query = itemQuery(*key, serviceOrDefault(service), accessGroup);
    query.set(kSecReturnData, true);
    query.set(kSecMatchLimit, kSecMatchLimitOne);
    ns::Value result;
    if (Keychain::shared().copyMatching(query, &result) != errSecSuccess || !result.isData())
        return std::nullopt;
    return result.data();
}

std::optional<std::string> KeyChainStore::stringForKey(std::optional<std::string_view> key,
    std::optional<std::string_view> service, std::optional<std::string_view> accessGroup)
{
    return textOf(dataForKey(key, service, accessGroup));
}

bool KeyChainStore::setData(const std::optional<ns::Data>& data, std::optional<std::string_view> key,
    std::optional<std::string_view> service, std::optional<std::string_view> accessGroup)
{
    if (!key)
        return false;
    std::string serviceName = serviceOrDefault(service);
    ns::Dictionary query = itemQuery(*key, serviceName, accessGroup);
    auto& keychain = Keychain::shared();
    int32_t status = keychain.copyMatching(query);
    if (status == errSecItemNotFound) {
        // Nothing to remove is the removal's own answer for an absent item.
        if (!data)
            return true;
        ns::Dictionary item = query;
        // Makes the new item readable, even while the device is locked, once it has been unlocked
        // after a restart. The update below changes only the data, so an existing item keeps the
        // accessibility it has.
        item.set(kSecAttrAccessible, kSecAttrAccessibleAfterFirstUnlock);
        item.set(kSecValueData, *data);
        return keychain.add(item) == errSecSuccess;
    }
    if (status != errSecSuccess)
        return false;
    // Passes the service name resolved above, so a setDefaultService call on another thread cannot
    // redirect the removal to a different service.
    if (!data)
        return removeItemForKey(key, serviceName, accessGroup);
    ns::Dictionary change;
    change.set(kSecValueData, *data);
    return keychain.update(query, change) == errSecSuccess;
}

bool KeyChainStore::setString(std::optional<std::string_view> value, std::optional<std::string_view> key,
    std::optional<std::string_view> service, std::optional<std::string_view> accessGroup)
{
    return setData(
        value ? std::optional<ns::Data>(ns::Data::fromString(*value)) : std::nullopt, key, service, accessGroup);
}

bool KeyChainStore::removeItemForKey(std::optional<std::string_view> key, std::optional<std::string_view> service,
    std::optional<std::string_view> accessGroup)
{
    if (!key)
        return false;
    int32_t status = Keychain::shared().remove(itemQuery(*key, serviceOrDefault(service), accessGroup));
    // An item that was already absent counts as removed, so repeating the call succeeds.
    return status == errSecSuccess || status == errSecItemNotFound;
}

std::optional<ns::Array> KeyChainStore::itemsForService(
    std::optional<std::string_view> service, std::optional<std::string_view> accessGroup)
{
    ns::Dictionary query = baseQuery(serviceOrDefault(service), accessGroup);
    query.set(kSecReturnAttributes, true);
    query.set(kSecReturnData, true);
    query.set(kSecMatchLimit, kSecMatchLimitAll);
    ns::Value result;
    // A service with no items gives nothing, not an empty array, because the lookup then answers
    // errSecItemNotFound.
    if (Keychain::shared().copyMatching(query, &result) != errSecSuccess || !result.isArray())
        return std::nullopt;
    return result.array();
}

bool KeyChainStore::removeAllItemsForService(
    std::optional<std::string_view> service, std::optional<std::string_view> accessGroup)
{
    ns::Dictionary query = baseQuery(serviceOrDefault(service), accessGroup);
    query.set(kSecReturnAttributes, true);
    query.set(kSecMatchLimit, kSecMatchLimitAll);
    ns::Value items;
    int32_t status = Keychain::shared().copyMatching(query, &items);
    // A keychain that cannot be read has not been emptied.
    if (status != errSecSuccess)
        return status == errSecItemNotFound;
    for (auto& item : items.array()) {
        // The attributes returned for the item become the query that removes it, with the class
        // set explicitly. The first failure ends the loop; items before it are already gone.
        ns::Dictionary match = item.dictionary();
        match.set(kSecClass, kSecClassGenericPassword);
        if (Keychain::shared().remove(match) != errSecSuccess)
            return false;
    }
    return true;
}

// The default service is resolved once here; later setDefaultService calls do not affect this
// store.
KeyChainStore::KeyChainStore(std::optional<std::string_view> service, std::optional<std::string_view> accessGroup)
    : m_service(serviceOrDefault(service))
{
    if (accessGroup)
        m_accessGroup = std::string(*accessGroup);
}

void KeyChainStore::setData(const std::optional<ns::Data>& data, std::optional<std::string_view> key)
{
    if (!key)
        return;
    if (!data) {
        removeItemForKey(key);
        return;
    }
    // A later write to the same key replaces the staged one, so only the last value is written.
    m_itemsToUpdate.insert_or_assign(std::string(*key), *data);
}

std::optional<ns::Data> KeyChainStore::dataForKey(std::optional<std::string_view> key) const
{
    if (!key)
        return std::nullopt;
    if (auto pending = m_itemsToUpdate.find(std::string(*key)); pending != m_itemsToUpdate.end())
        return pending->second;
    return dataForKey(key, m_service, groupView(m_accessGroup));
}

void KeyChainStore::setString(std::optional<std::string_view> value, std::optional<std::string_view> key)
{
    setData(value ? std::optional<ns::Data>(ns::Data::fromString(*value)) : std::nullopt, key);
}

std::optional<std::string> KeyChainStore::stringForKey(std::optional<std::string_view> key) const
{
    return textOf(dataForKey(key));
}

bool KeyChainStore::removeItemForKey(std::optional<std::string_view> key)
{
    if (!key)
        return false;
    if (m_itemsToUpdate.erase(std::string(*key)))
        return true;
    return removeItemForKey(key, m_service, groupView(m_accessGroup));
}

bool KeyChainStore::removeAllItems()
{
    // Staged writes are dropped first; otherwise the next synchronize would put them back. They
    // are gone even if emptying the keychain fails.
    m_itemsToUpdate.clear();
    return removeAllItemsForService(m_service, groupView(m_accessGroup));
}

bool KeyChainStore::synchronize()
{
    bool all = true;
    // Each key is written on its own, and a failure does not stop the rest. With three staged
    // writes of which the second fails, the result is false and only the second stays staged for
    // the next call. Since erase already yields the next iterator, ++it belongs to the failure
    // branch alone.
    for (auto it = m_itemsToUpdate.begin(); it != m_itemsToUpdate.end();) {
        if (setData(it->second, it->first, m_service, groupView(m_accessGroup))) {
            it = m_itemsToUpdate.erase(it);
        } else {
            all = false;
            ++it;
        }
    }
    return all;
}

std::string KeyChainStore::description() const
{
    ns::Array described;
    // Shows what the keychain holds, so staged writes do not appear. If nothing can be listed, the
    // result describes an empty array.
    if (auto items = itemsForService(m_service, groupView(m_accessGroup))) {
        for (auto& item : *items) {
            ns::Dictionary entry;
            entry.set("Service", item[kSecAttrService]);
            entry.set("Account", item[kSecAttrAccount]);
            entry.set("AccessGroup", item[kSecAttrAccessGroup]);
            const ns::Value& data = item[kSecValueData];
            auto text = textOf(data.isData() ? std::optional<ns::Data>(data.data()) : std::nullopt);
            entry.set("Value", text ? ns::Value(*text) : data);
            described.push_back(ns::Value(std::move(entry)));
        }
    }
    return ns::Value(std::move(described)).description();
}
