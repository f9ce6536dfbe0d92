/*
 * Builds, searches and mutates the dictionaries of a decoded tree, with headers, entries and index
 * tables all taken from the JXDocument's memory. Each entry stores its key's hash, so searches
 * compare it before any bytes and a rebuilt index never hashes again. Small dictionaries are
 * scanned, while larger ones go through a table of entry numbers that has to agree with the order
 * of the entries whenever a lookup runs. Mutators therefore check mutability first, change the
 * entries, bring the table back in line where needed, and then advance the counter that
 * enumerations watch.
 */
#include "kit/json/JXDictionary.h"

#include "kit/json/JXDocument.h"
#include "ns/Exception.h"
#include "ns/Format.h"
#include "ns/Value.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>

namespace {

// Must stay in ascending order, because tableSizeForCount() searches it by bisection.
constexpr uint32_t s_tableSizes[] = { 0, 3, 7, 13, 23, 41, 71, 127, 191, 251, 383, 631, 1087, 1723, 2803, 4523, 7351,
    11959, 19447, 31231, 50683, 81919, 132607, 214519, 346607, 561109, 907759, 1468927, 2376191, 3845119, 6221311,
    10066421, 16287743, 26354171, 42641881, 68996069, 111638519, 180634607, 292272623, 472907251 };

// Up to this many members a dictionary is scanned (comparing stored hashes first) and carries no
// index: cheaper to build, and as quick to search at this size.
constexpr uint32_t s_scanLimit = 8;

// Keys come from outside; a seed chosen per process keeps colliding key sets from being prepared
// in advance.
const uint64_t s_hashSeed = [] {
    std::random_device device;
    // Drawn during static initialisation, so a hash taken before that point would not match one
    // taken after it. Hashes also differ between runs and must not be stored outside the process.
    return (uint64_t(device()) << 32) ^ device();
}();

// The first slot to probe for a hash: the hash scaled to the table's size, by a multiplication
// rather than a division (the hash's high bits are as well mixed as its low ones).
uint32_t firstSlot(uint32_t hash, uint32_t tableCapacity) { return uint32_t((uint64_t(hash) * tableCapacity) >> 32); }

bool sameKey(const JXDictionaryEntry& entry, const char* key, uint32_t length, uint32_t hash)
{
    // The equal lengths make the memcmp() bounds valid for both keys; the pointer test spares it
    // for keys that share one copy in the document.
    return entry.keyHash == hash && entry.keyLength == length
        && (entry.key == key || std::memcmp(entry.key, key, length) == 0);
}

// Whether two lists of members have the same keys, the very same bytes of the document, one for one.
bool sameKeys(const JXDictionaryEntry* a, const JXDictionaryEntry* b, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        // Equal text stored at two addresses counts as different here, which costs make() an
        // ordinary index build but never gives a wrong index.
        if (a[i].key != b[i].key || a[i].keyLength != b[i].keyLength || a[i].keyHash != b[i].keyHash)
            return false;
    }
    return true;
}

} // namespace

uint32_t JXDictionary::hashKey(std::string_view key)
{
    // The length is mixed in because the last word is padded with zeros: "a" and "a" followed by a
    // NUL byte load the same word and would otherwise always collide.
    uint64_t h = s_hashSeed ^ (uint64_t(key.size()) * 0x9E3779B97F4A7C15ULL);
    const char* p = key.data();
    size_t n = key.size();
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 31;
        p += 8;
        n -= 8;
    }
    uint64_t w = 0;
    // Takes the 0 to 7 bytes left over. An 8-byte key arrives with none, and the zero word still
    // goes through the final mixing.
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0x94D049BB133111EBULL;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    // The upper half is kept because multiplication carries only upwards, so those bits depend on
    // the most input.
    return uint32_t(h >> 32);
}

uint32_t JXDictionary::tableSizeForCount(uint64_t n)
{
    // Integer arithmetic rounds down: 9 and 10 members want 11 and 13 slots and both get 13, while
    // 11 members want 14 and get 23.
    uint64_t wanted = n * 133 / 100;
    auto* found = std::lower_bound(std::begin(s_tableSizes), std::end(s_tableSizes), wanted);
    return found == std::end(s_tableSizes) ? 0 : *found;
}

bool JXDictionary::isKindOfClass(std::string_view name)
{
    return name == "JXDictionary" || name == "NSMutableDictionary" || name == "NSDictionary" || name == "NSObject";
}

JXDictionary* JXDictionary::make(JXDocument& document, const JXDictionaryEntry* members, uint32_t count, bool isMutable)
{
    return make(document, members, count, isMutable, nullptr);
}

JXDictionary* JXDictionary::make(
    JXDocument& document, const JXDictionaryEntry* members, uint32_t count, bool isMutable, const JXDictionary* model)
{
    auto* dictionary = new (document.allocate(sizeof(JXDictionary))) JXDictionary;
    dictionary->m_document = &document;
    dictionary->m_mutations = isMutable ? 1 : 0;
    dictionary->m_capacity = count;
    auto* entries = static_cast<JXDictionaryEntry*>(document.allocate(sizeof(JXDictionaryEntry) * count));
    dictionary->m_entries = entries;
    uint32_t used = 0;
    if (count <= s_scanLimit) {
        // Quadratic, but at most 28 comparisons for 8 members. Keys a, b, a with values 1, 2, 3
        // become a = 3, b = 2, leaving a count of 2 and a capacity of 3.
        for (uint32_t i = 0; i < count; ++i) {
            const auto& member = members[i];
            uint32_t j = 0;
            while (j < used && !sameKey(entries[j], member.key, member.keyLength, member.keyHash))
                ++j;
            if (j < used)
                entries[j].object = member.object;
            else
                entries[used++] = member;
        }
        dictionary->m_count = used;
        return dictionary;
    }
    // Sized by the members given, repeats included, so duplicates merely leave more slots empty.
    uint32_t tableCapacity = tableSizeForCount(count);
    if (!tableCapacity)
        throw std::bad_alloc();
    auto* table = static_cast<uint32_t*>(document.allocate(sizeof(uint32_t) * tableCapacity, alignof(uint32_t)));
    dictionary->m_table = table;
    dictionary->m_tableCapacity = tableCapacity;
    if (model && model->m_document == &document && model->m_count == count && model->m_tableCapacity == tableCapacity
        && sameKeys(model->m_entries, members, count)) {
        // The same keys in the same order, none repeated (the model kept them all): the same index.
        std::memcpy(entries, members, sizeof(JXDictionaryEntry) * count);
        // The table holds entry numbers rather than pointers, so it is valid as it stands beside
        // another block of entries in the same order.
        std::memcpy(table, model->m_table, sizeof(uint32_t) * tableCapacity);
        dictionary->m_count = count;
        return dictionary;
    }
    std::memset(table, 0, sizeof(uint32_t) * tableCapacity);
    for (uint32_t i = 0; i < count; ++i) {
        const auto& member = members[i];
        // A hash of 0x80000000 in a table of 13 starts at slot 6, halfway along.
        uint32_t slot = firstSlot(member.keyHash, tableCapacity);
        for (uint32_t probe = 0; probe < tableCapacity; ++probe) {
            uint32_t occupant = table[slot];
            if (!occupant) {
                entries[used] = member;
                // The increment comes first, so the slot receives the entry number plus one and 0
                // can keep meaning empty.
                table[slot] = ++used;
                break;
            }
            if (sameKey(entries[occupant - 1], member.key, member.keyLength, member.keyHash)) {
                entries[occupant - 1].object = member.object;
                break;
            }
            if (++slot == tableCapacity)
                slot = 0;
        }
    }
    dictionary->m_count = used;
    return dictionary;
}

int64_t JXDictionary::find(std::string_view key, uint32_t hash) const
{
    auto length = uint32_t(key.size());
    if (key.size() > UINT32_MAX)
        return -1;
    if (!m_table) {
        for (uint32_t i = 0; i < m_count; ++i) {
            if (sameKey(m_entries[i], key.data(), length, hash))
                return i;
        }
        return -1;
    }
    uint32_t slot = firstSlot(hash, m_tableCapacity);
    for (uint32_t probe = 0; probe < m_tableCapacity; ++probe) {
        uint32_t occupant = m_table[slot];
        // An empty slot proves the key absent, since insertion would have used it. This holds only
        // because removal rebuilds the table instead of blanking a slot.
        if (!occupant)
            return -1;
        if (sameKey(m_entries[occupant - 1], key.data(), length, hash))
            return occupant - 1;
        if (++slot == m_tableCapacity)
            slot = 0;
    }
    return -1;
}

const JXValue* JXDictionary::objectForKey(std::string_view key) const
{
    if (!m_count)
        return nullptr;
    // The result points into the entry block: after a later insertion or removal it may show an
    // outdated value or another member's.
    int64_t index = find(key, hashKey(key));
    return index < 0 ? nullptr : &m_entries[index].object;
}

void JXDictionary::getObjects(JXValue* objects, std::string_view* keys) const
{
    for (uint32_t i = 0; i < m_count; ++i) {
        if (objects)
            objects[i] = m_entries[i].object;
        if (keys)
            keys[i] = m_entries[i].keyView();
    }
}

size_t JXDictionary::countByEnumerating(JXFastEnumerationState& state, JXValue* buffer, size_t length) const
{
    // The pointers are set on the first call only, so later calls need the same buffer. With 20
    // members and room for 16, successive calls return 16, 4 and 0.
    if (state.state == 0) {
        state.mutationsPtr = &m_mutations;
        state.itemsPtr = buffer;
    }
    size_t position = state.state;
    size_t n = 0;
    while (n < length && position < m_count) {
        buffer[n++] = JXValue::string(m_entries[position].key, m_entries[position].keyLength);
        ++position;
    }
    state.state = position;
    return n;
}

const JXDictionary* JXDictionary::copy() const
{
    if (!isMutable())
        return this;
    // Key bytes are shared with the original, as both live in one document; an index, if needed,
    // is built afresh.
    return make(*m_document, m_entries, m_count, false);
}

ns::Dictionary JXDictionary::mutableCopy() const
{
    ns::Dictionary copy;
    copy.reserve(m_count);
    for (auto& entry : *this)
        copy.appendUnchecked(std::string(entry.keyView()), entry.object.toValue());
    return copy;
}

void JXDictionary::checkMutable(const char* selector) const
{
    if (!m_mutations) {
        throw ns::Exception(ns::NSInternalInconsistencyException,
            ns::format("*** -[JXDictionary %s]: mutating method sent to immutable object", selector));
    }
}

void JXDictionary::didMutate()
{
    // A wrap to 0 would turn the dictionary immutable, so the counter skips to 1.
    if (++m_mutations == 0)
        m_mutations = 1;
}

void JXDictionary::indexEntry(uint32_t entry)
{
    // Compares no keys: the entry must not be indexed yet, and the table needs a free slot or the
    // loop would not end.
    uint32_t slot = firstSlot(m_entries[entry].keyHash, m_tableCapacity);
    while (m_table[slot]) {
        if (++slot == m_tableCapacity)
            slot = 0;
    }
    m_table[slot] = entry + 1;
}

void JXDictionary::rebuildIndex(uint32_t tableCapacity)
{
    if (!tableCapacity)
        throw ns::Exception("NSMallocException", "Unable to allocate memory for hash table.");
    // A table of unchanged size is reused in place, which keeps repeated removals from consuming
    // document memory.
    if (tableCapacity != m_tableCapacity || !m_table)
        m_table = static_cast<uint32_t*>(m_document->allocate(sizeof(uint32_t) * tableCapacity, alignof(uint32_t)));
    m_tableCapacity = tableCapacity;
    std::memset(m_table, 0, sizeof(uint32_t) * tableCapacity);
    for (uint32_t i = 0; i < m_count; ++i)
        indexEntry(i);
}

void JXDictionary::setObject(JXValue object, std::string_view key)
{
    checkMutable("setObject:forKey:");
    uint32_t hash = hashKey(key);
    int64_t index = find(key, hash);
    if (index >= 0) {
        m_entries[index].object = object;
        didMutate();
        return;
    }
    if (m_count == m_capacity) {
        // Capacity goes from 0 to 8, or from 9 to 18; a doubling that wraps past 32 bits comes out
        // no larger and is caught below.
        uint32_t capacity = m_capacity < 8 ? 8 : m_capacity * 2;
        if (capacity <= m_capacity)
            throw ns::Exception("NSMallocException", "Unable to allocate memory for hash table.");
        auto* grown = static_cast<JXDictionaryEntry*>(m_document->allocate(sizeof(JXDictionaryEntry) * capacity));
        if (m_count)
            std::memcpy(static_cast<void*>(grown), m_entries, sizeof(JXDictionaryEntry) * m_count);
        m_entries = grown;
        m_capacity = capacity;
    }
    // Copied only once the key is known to be new, so replacing a value adds no text to the
    // document.
    JXValue copiedKey = m_document->makeString(key);
    m_entries[m_count] = { copiedKey.stringBytes(), uint32_t(key.size()), hash, object };
    ++m_count;
    // The ninth member creates a table of 13 over all nine entries, the tenth is just added to it,
    // and the eleventh forces a rebuild at 23. An existing table stays in use even if the count
    // falls below nine.
    if (m_table || m_count > s_scanLimit) {
        uint32_t wanted = tableSizeForCount(m_count);
        if (wanted > m_tableCapacity)
            rebuildIndex(wanted);
        else
            indexEntry(m_count - 1);
    }
    didMutate();
}

void JXDictionary::removeObjectForKey(std::string_view key)
{
    checkMutable("removeObjectForKey:");
    int64_t index = find(key, hashKey(key));
    if (index < 0)
        return;
    // Closing the gap keeps document order but lowers every later entry number by one, which is
    // why the whole table is rebuilt afterwards.
    std::memmove(static_cast<void*>(m_entries + index), m_entries + index + 1,
        sizeof(JXDictionaryEntry) * (m_count - index - 1));
    --m_count;
    if (m_table)
        rebuildIndex(m_tableCapacity);
    didMutate();
}

JXDictionaryEnumerator::JXDictionaryEnumerator(std::shared_ptr<JXDocument> document, const JXDictionary* collection)
    : m_document(std::move(document))
    , m_collection(collection)
{
}

const JXDictionaryEntry* JXDictionaryEnumerator::nextObject()
{
    // The position is an entry number checked against the current count, so the dictionary should
    // stay unchanged during a walk.
    if (!m_collection || m_nextObject >= m_collection->m_count)
        return nullptr;
    return &m_collection->m_entries[m_nextObject++];
}

std::vector<std::string_view> JXDictionaryEnumerator::allObjects()
{
    std::vector<std::string_view> keys;
    // Advances the shared position, so a second call returns nothing. The views point into the
    // document and must not outlive it.
    while (auto* entry = nextObject())
        keys.push_back(entry->keyView());
    return keys;
}
