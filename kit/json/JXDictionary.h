#pragma once

#include "kit/json/JXArray.h"
#include "kit/json/JXValue.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class JXDocument;

// One member of a dictionary: the key's bytes (in the document) with its hash, and the object.
struct JXDictionaryEntry {
    const char* key;
    uint32_t keyLength;
    uint32_t keyHash;
    JXValue object;

    std::string_view keyView() const { return { key, keyLength }; }
};

// The decoder's dictionary: members in document order (a repeated key keeps its first place and
// its last value) in one contiguous block, with an open-addressing index of entry numbers beside
// it for the larger ones. The index is sized from a table of prime-like sizes for a load of at
// most about 1/1.33 and probed linearly, comparing stored hashes before bytes. Mutability as for
// JXArray.
class JXDictionary {
public:
    static constexpr std::string_view className = "JXDictionary";

    JXDictionary(const JXDictionary&) = delete;
    JXDictionary& operator=(const JXDictionary&) = delete;

    // JXDictionary, NSMutableDictionary, NSDictionary and NSObject.
    static bool isKindOfClass(std::string_view);
    bool isMutable() const { return m_mutations != 0; }

    uint32_t count() const { return m_count; }
    uint32_t mutations() const { return m_mutations; }
    // The index size for the current members (0 while the dictionary is small enough to scan).
    uint32_t tableCapacity() const { return m_tableCapacity; }

    // Null when absent.
    const JXValue* objectForKey(std::string_view key) const;
    const JXDictionaryEntry* begin() const { return m_entries; }
    const JXDictionaryEntry* end() const { return m_entries + m_count; }
    // Either buffer may be null.
    void getObjects(JXValue* objects, std::string_view* keys) const;
    // Hands out the keys (as string values).
    size_t countByEnumerating(JXFastEnumerationState&, JXValue* buffer, size_t length) const;

    const JXDictionary* copy() const;
    ns::Dictionary mutableCopy() const;

    // Mutation; an immutable dictionary raises NSInternalInconsistencyException. The key is copied
    // into the document; the object must belong to it (or be an inline atom).
    void setObject(JXValue object, std::string_view key);
    void removeObjectForKey(std::string_view key);

    // The index size for n members: the first of the prime-like sizes that is at least the integer
    // nearest to ⌊n × 1.33⌋. 0 when n exceeds what the table covers.
    static uint32_t tableSizeForCount(uint64_t n);
    static uint32_t hashKey(std::string_view);

    // Used by the decoder: members in document order (keys already in the document, hashed);
    // later duplicates replace the earlier object.
    static JXDictionary* make(JXDocument&, const JXDictionaryEntry* members, uint32_t count, bool isMutable);
    // As make(), given an indexed dictionary of the same document made before (`model`, which may be
    // null): when the members have the very keys of the model's, in its order, the index is copied
    // from it instead of being built again. Objects of one kind in a feed share their keys.
    static JXDictionary* make(
        JXDocument&, const JXDictionaryEntry* members, uint32_t count, bool isMutable, const JXDictionary* model);

private:
    JXDictionary() = default;
    void checkMutable(const char* selector) const;
    void didMutate();
    // The entry number of the key, or -1.
    int64_t find(std::string_view key, uint32_t hash) const;
    void rebuildIndex(uint32_t tableCapacity);
    void indexEntry(uint32_t entry);

    JXDictionaryEntry* m_entries { nullptr };
    uint32_t m_count { 0 };
    uint32_t m_capacity { 0 };
    uint32_t m_mutations { 0 };
    uint32_t m_tableCapacity { 0 };
    uint32_t* m_table { nullptr }; // entry number + 1; 0 is an empty slot
    JXDocument* m_document { nullptr };

    friend class JXDictionaryEnumerator;
};

// Walks a dictionary's keys; keeps the document alive while it exists.
class JXDictionaryEnumerator {
public:
    JXDictionaryEnumerator(std::shared_ptr<JXDocument>, const JXDictionary*);

    // The next key, or nothing at the end.
    const JXDictionaryEntry* nextObject();
    // The keys not yet returned, in order.
    std::vector<std::string_view> allObjects();

private:
    std::shared_ptr<JXDocument> m_document;
    const JXDictionary* m_collection;
    uint32_t m_nextObject { 0 };
};
