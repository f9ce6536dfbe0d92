/*
 * Makes object identifiers and prints them as URIs. A permanent one combines entity, store token
 * and primary key, while a temporary one takes its key from a process-wide counter. Stores
 * register a readable identifier for their token, which the URI of a permanent identifier looks up
 * under a mutex.
 */
#include "cd/ObjectID.h"

#include "cd/EntityDescription.h"

#include <atomic>
#include <map>
#include <mutex>

namespace cd {

namespace {
    std::atomic<int64_t> s_nextTemporaryKey { 1 };

    struct StoreIdentifiers {
        std::mutex lock; // Guards: byToken.
        std::map<uint64_t, std::string> byToken;
    };

    StoreIdentifiers& storeIdentifiers()
    {
        static StoreIdentifiers* s_identifiers = new StoreIdentifiers;
        return *s_identifiers;
    }
} // namespace

ObjectID ObjectID::permanent(const EntityDescription& entity, uint64_t storeToken, int64_t primaryKey)
{
    ObjectID id;
    id.m_entity = &entity;
    id.m_storeToken = storeToken;
    id.m_key = primaryKey;
    return id;
}

// Keys start at 1 and are shared by all entities, so the atomic increment gives threads distinct
// keys without a lock.
ObjectID ObjectID::makeTemporary(const EntityDescription& entity)
{
    ObjectID id;
    id.m_entity = &entity;
    id.m_key = s_nextTemporaryKey.fetch_add(1);
    return id;
}

std::string ObjectID::uriRepresentation() const
{
    if (!m_entity)
        return {};
    if (isTemporaryID())
        return "cd:///" + m_entity->name() + "/t" + std::to_string(m_key);
    return "cd://" + detail::storeIdentifierForToken(m_storeToken) + "/" + m_entity->name() + "/p"
        + std::to_string(m_key);
}

namespace detail {

    void registerStoreIdentifier(uint64_t token, std::string identifier)
    {
        auto& ids = storeIdentifiers();
        std::lock_guard guard(ids.lock);
        ids.byToken[token] = std::move(identifier);
    }

    // Returns a copy, since the stored string may be replaced once the lock is released. An
    // unregistered token gives an empty string.
    std::string storeIdentifierForToken(uint64_t token)
    {
        auto& ids = storeIdentifiers();
        std::lock_guard guard(ids.lock);
        auto it = ids.byToken.find(token);
        return it == ids.byToken.end() ? std::string() : it->second;
    }

} // namespace detail

} // namespace cd
