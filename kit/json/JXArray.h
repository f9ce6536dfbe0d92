#pragma once

#include "kit/json/JXValue.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

class JXDocument;

// The state of a fast enumeration, as the platform's collections fill it in: `itemsPtr` points at
// the items handed out, `mutationsPtr` at a counter that changes whenever the collection does.
struct JXFastEnumerationState {
    unsigned long state { 0 };
    const JXValue* itemsPtr { nullptr };
    const uint32_t* mutationsPtr { nullptr };
};

// The decoder's array. Only the decoder makes them, in one step from a run of its value stack.
// An array is immutable or mutable for its whole life: `mutations` is 0 for an immutable one and
// counts (never reaching 0 again) the changes of a mutable one. It belongs to the mutable-array
// family either way, so kind tests for that family accept an immutable instance too.
class JXArray {
public:
    static constexpr std::string_view className = "JXArray";

    JXArray(const JXArray&) = delete;
    JXArray& operator=(const JXArray&) = delete;

    // JXArray, NSMutableArray, NSArray and NSObject.
    static bool isKindOfClass(std::string_view);
    bool isMutable() const { return m_mutations != 0; }

    uint32_t count() const { return m_count; }
    uint32_t capacity() const { return m_capacity; }
    uint32_t mutations() const { return m_mutations; }
    // Raises NSRangeException beyond the end.
    const JXValue& objectAtIndex(size_t index) const;
    const JXValue& operator[](size_t index) const { return objectAtIndex(index); }
    const JXValue* begin() const { return m_objects; }
    const JXValue* end() const { return m_objects + m_count; }
    // Copies the elements of [location, location + length) into `buffer`.
    void getObjects(JXValue* buffer, size_t location, size_t length) const;
    size_t countByEnumerating(JXFastEnumerationState&, JXValue* buffer, size_t length) const;

    // An immutable array is its own copy; a mutable one is copied into an immutable array of the
    // same document.
    const JXArray* copy() const;
    // A platform array with the same elements.
    ns::Array mutableCopy() const;

    // Mutation; an immutable array raises NSInternalInconsistencyException. Values must belong to
    // the same document (or be inline atoms).
    void insertObject(JXValue, size_t index);
    void addObject(JXValue value) { insertObject(value, m_count); }
    void removeObjectAtIndex(size_t index);
    void removeLastObject();
    void replaceObjectAtIndex(size_t index, JXValue);

    // Used by the decoder: an array of `count` values copied from `values`.
    static JXArray* make(JXDocument&, const JXValue* values, uint32_t count, bool isMutable);

private:
    JXArray() = default;
    void checkMutable(const char* selector) const;
    void didMutate();

    JXValue* m_objects { nullptr };
    uint32_t m_count { 0 };
    uint32_t m_capacity { 0 };
    uint32_t m_mutations { 0 };
    JXDocument* m_document { nullptr };
};
