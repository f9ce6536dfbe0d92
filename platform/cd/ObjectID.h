#pragma once

#include "cd/Forward.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace cd {

// Identifies one object across every context of a coordinator: its entity, its store and its key
// in that store. An object that was never saved has a temporary ID, known only to its own context,
// until a save (or obtainPermanentIDs) gives it a permanent one. A value; the null ID identifies nothing.
class ObjectID {
public:
    ObjectID() = default;
    static ObjectID permanent(const EntityDescription&, uint64_t storeToken, int64_t primaryKey);
    static ObjectID makeTemporary(const EntityDescription&);

    bool isNull() const { return !m_entity; }
    explicit operator bool() const { return m_entity; }
    bool isTemporaryID() const { return m_entity && m_storeToken == 0; }
    const EntityDescription* entity() const { return m_entity; }
    // Stores are numbered for the life of the process; 0 for temporary IDs.
    uint64_t storeToken() const { return m_storeToken; }
    int64_t primaryKey() const { return m_key; }

    // "cd://<store identifier>/<Entity>/p<key>", or "cd:///<Entity>/t<number>" for a temporary ID.
    // Coordinator::objectIDForURIRepresentation reads it back.
    std::string uriRepresentation() const;

    bool operator==(const ObjectID& other) const
    {
        return m_entity == other.m_entity && m_storeToken == other.m_storeToken && m_key == other.m_key;
    }
    size_t hash() const
    {
        // Mixed so that neighbouring keys of neighbouring entities do not collide (a plain XOR of
        // the parts put tens of thousands of new objects into the same few buckets).
        uint64_t h = uint64_t(reinterpret_cast<uintptr_t>(m_entity)) * 0x9E3779B97F4A7C15ull;
        h = (h ^ m_storeToken) * 0xBF58476D1CE4E5B9ull;
        h = (h ^ uint64_t(m_key)) * 0x94D049BB133111EBull;
        return size_t(h ^ (h >> 31));
    }

private:
    const EntityDescription* m_entity { nullptr };
    uint64_t m_storeToken { 0 };
    int64_t m_key { 0 };
};

struct ObjectIDHash {
    size_t operator()(const ObjectID& id) const { return id.hash(); }
};

namespace detail {
    // The identifier a store token stands for, for URIs; empty when unknown.
    void registerStoreIdentifier(uint64_t token, std::string identifier);
    std::string storeIdentifierForToken(uint64_t token);
} // namespace detail

} // namespace cd
