#pragma once

#include "cd/ObjectID.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace cd {

class ManagedObject;

// The objects a context has registered, by ID. The entries sit side by side in one array and an
// open-addressed index finds them, so registering the objects of a big fetch allocates nothing per
// object and walking them all reads memory in order. Erasing moves the last entry into the hole:
// pointers to entries (the iterators) stay valid only until the registry changes.
class ObjectRegistry {
public:
    struct Entry {
        ObjectID first;
        std::shared_ptr<ManagedObject> second;
    };
    using iterator = Entry*;
    using const_iterator = const Entry*;

    iterator begin() { return m_entries.data(); }
    iterator end() { return m_entries.data() + m_entries.size(); }
    const_iterator begin() const { return m_entries.data(); }
    const_iterator end() const { return m_entries.data() + m_entries.size(); }
    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }

    iterator find(const ObjectID& id)
    {
        size_t slot = findSlot(id);
        return slot == kNone ? end() : &m_entries[entryAt(slot)];
    }
    const_iterator find(const ObjectID& id) const
    {
        size_t slot = findSlot(id);
        return slot == kNone ? end() : &m_entries[entryAt(slot)];
    }
    // The entry of `id`, made with no object when there was none (then `second` is true).
    std::pair<iterator, bool> try_emplace(const ObjectID& id)
    {
        // Room for one more first, so that one probe finds the entry or the slot for it.
        if ((m_entries.size() + 1) * 2 > m_slots.size())
            rehash(std::max<size_t>(16, m_slots.size() * 2));
        size_t hash = ObjectIDHash()(id);
        for (size_t slot = hash & mask();; slot = (slot + 1) & mask()) {
            uint64_t value = m_slots[slot];
            if (!value) {
                m_entries.push_back({ id, nullptr });
                m_slots[slot] = slotValue(hash, m_entries.size() - 1);
                return { &m_entries.back(), true };
            }
            if ((value & kHashBits) == (uint64_t(hash) & kHashBits) && m_entries[entryAt(slot)].first == id)
                return { &m_entries[entryAt(slot)], false };
        }
    }
    std::shared_ptr<ManagedObject>& operator[](const ObjectID& id) { return try_emplace(id).first->second; }

    void erase(const ObjectID& id)
    {
        if (auto slot = findSlot(id); slot != kNone)
            eraseAt(slot);
    }
    void erase(iterator it) { erase(ObjectID(it->first)); }
    // Files the entry of `from` under `to` (a temporary ID became permanent).
    void rekey(const ObjectID& from, const ObjectID& to)
    {
        auto slot = findSlot(from);
        if (slot == kNone)
            return;
        auto object = std::move(m_entries[entryAt(slot)].second);
        eraseAt(slot);
        try_emplace(to).first->second = std::move(object);
    }
    // Empties the registry and hands over what it held; keeps room for as many entries again,
    // since a context that is reset is usually filled anew by the next fetch.
    std::vector<Entry> takeAll()
    {
        auto entries = std::move(m_entries);
        m_entries = {};
        m_entries.reserve(entries.size());
        std::fill(m_slots.begin(), m_slots.end(), 0);
        return entries;
    }
    void clear()
    {
        m_entries.clear();
        m_slots.clear();
    }

private:
    static constexpr size_t kNone = SIZE_MAX;
    static constexpr uint64_t kHashBits = 0xFFFFFFFF00000000ull;

    // A slot holds the entry's index + 1 in its low half (0: empty) and the top half of the ID's
    // hash in its high half, so that probing past other IDs reads no entry.
    static uint64_t slotValue(size_t hash, size_t entry) { return (uint64_t(hash) & kHashBits) | uint64_t(entry + 1); }
    size_t entryAt(size_t slot) const { return size_t(m_slots[slot] & ~kHashBits) - 1; }
    size_t mask() const { return m_slots.size() - 1; }
    size_t home(const ObjectID& id) const { return ObjectIDHash()(id) & mask(); }

    size_t findSlot(const ObjectID& id) const
    {
        if (m_slots.empty())
            return kNone;
        size_t hash = ObjectIDHash()(id);
        for (size_t slot = hash & mask();; slot = (slot + 1) & mask()) {
            uint64_t value = m_slots[slot];
            if (!value)
                return kNone;
            if ((value & kHashBits) == (uint64_t(hash) & kHashBits) && m_entries[entryAt(slot)].first == id)
                return slot;
        }
    }
    size_t emptySlotFor(size_t hash) const
    {
        size_t slot = hash & mask();
        while (m_slots[slot])
            slot = (slot + 1) & mask();
        return slot;
    }
    void rehash(size_t slots)
    {
        m_slots.assign(slots, 0);
        for (size_t i = 0; i < m_entries.size(); ++i) {
            size_t hash = ObjectIDHash()(m_entries[i].first);
            m_slots[emptySlotFor(hash)] = slotValue(hash, i);
        }
    }
    void eraseAt(size_t slot)
    {
        size_t entry = entryAt(slot);
        // Backward-shift deletion keeps every probe run unbroken without tombstones.
        size_t hole = slot;
        for (size_t next = (hole + 1) & mask(); m_slots[next]; next = (next + 1) & mask()) {
            size_t wanted = home(m_entries[entryAt(next)].first);
            // The entry at `next` may move back into the hole unless its home lies after the hole
            // on the way to `next` (cyclically).
            bool homeBetween = hole <= next ? (hole < wanted && wanted <= next) : (hole < wanted || wanted <= next);
            if (!homeBetween) {
                m_slots[hole] = m_slots[next];
                hole = next;
            }
        }
        m_slots[hole] = 0;
        size_t last = m_entries.size() - 1;
        if (entry != last) {
            size_t moved = findSlot(m_entries[last].first);
            m_slots[moved] = (m_slots[moved] & kHashBits) | uint64_t(entry + 1);
            m_entries[entry] = std::move(m_entries[last]);
        }
        m_entries.pop_back();
    }

    std::vector<Entry> m_entries;
    std::vector<uint64_t> m_slots;
};

} // namespace cd
