/*
 * Implements arrays whose storage comes from their document: the object and its first elements
 * share one allocation, and growth takes further blocks from the same place. m_mutations has two
 * jobs: zero marks an immutable array, and any other value counts changes for whoever enumerates.
 * The mutating methods therefore check mutability, then bounds, and call didMutate last. Nothing
 * here frees storage, so an array must not be used after its document has gone.
 */
#include "kit/json/JXArray.h"

#include "kit/json/JXDocument.h"
#include "ns/Exception.h"
#include "ns/Format.h"
#include "ns/Value.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

[[noreturn]] void beyondBounds(const char* selector, size_t index, size_t bound)
{
    throw ns::Exception(ns::NSRangeException,
        ns::format("*** -[JXArray %s]: index (%lu) beyond bounds (%lu)", selector, (unsigned long)index,
            (unsigned long)bound));
}

} // namespace

bool JXArray::isKindOfClass(std::string_view name)
{
    return name == "JXArray" || name == "NSMutableArray" || name == "NSArray" || name == "NSObject";
}

JXArray* JXArray::make(JXDocument& document, const JXValue* values, uint32_t count, bool isMutable)
{
    void* memory = document.allocate(sizeof(JXArray) + sizeof(JXValue) * count);
    auto* array = new (memory) JXArray;
    // The elements start right behind the object, so the size of JXArray must leave them correctly
    // aligned.
    array->m_objects = reinterpret_cast<JXValue*>(array + 1);
    // Most arrays of a feed are short; a plain loop beats a call into the C library for them.
    if (count <= 8) {
        for (uint32_t i = 0; i < count; ++i)
            array->m_objects[i] = values[i];
    } else {
        // Copying bytes requires JXValue to stay trivially copyable; the moves further down rely
        // on that too.
        std::memcpy(static_cast<void*>(array->m_objects), values, sizeof(JXValue) * count);
    }
    array->m_count = count;
    array->m_capacity = count;
    array->m_mutations = isMutable ? 1 : 0;
    array->m_document = &document;
    return array;
}

const JXValue& JXArray::objectAtIndex(size_t index) const
{
    if (index >= m_count)
        beyondBounds("objectAtIndex:", index, m_count);
    return m_objects[index];
}

void JXArray::getObjects(JXValue* buffer, size_t location, size_t length) const
{
    size_t end = location + length;
    if (!buffer && end != 0) {
        throw ns::Exception(ns::NSRangeException,
            ns::format("*** -[JXArray getObjects:range:]: pointer to objects array is NULL but range length is %lu",
                (unsigned long)end));
    }
    // The last test catches a sum that wrapped around: location 2 with the largest size_t as
    // length gives end 1, which the other two tests would accept.
    if (location > m_count || end > m_count || end < location)
        beyondBounds("getObjects:range:", end, m_count);
    if (length)
        std::memcpy(static_cast<void*>(buffer), m_objects + location, sizeof(JXValue) * length);
}

// state.state holds the next position, so the caller repeats the call with the same state until it
// returns 0. Twenty elements through a buffer of 16 come as 16, 4 and 0.
size_t JXArray::countByEnumerating(JXFastEnumerationState& state, JXValue* buffer, size_t length) const
{
    if (state.state == 0) {
        state.mutationsPtr = &m_mutations;
        state.itemsPtr = buffer;
    }
    size_t position = state.state;
    size_t n = 0;
    while (n < length && position < m_count)
        buffer[n++] = m_objects[position++];
    state.state = position;
    return n;
}

const JXArray* JXArray::copy() const
{
    if (!isMutable())
        return this;
    // The copy is shallow and lives in the same document: nested containers are shared with the
    // original.
    return make(*m_document, m_objects, m_count, false);
}

ns::Array JXArray::mutableCopy() const
{
    ns::Array copy;
    copy.reserve(m_count);
    for (auto& element : *this)
        copy.push_back(element.toValue());
    return copy;
}

void JXArray::checkMutable(const char* selector) const
{
    if (!m_mutations) {
        throw ns::Exception(ns::NSInternalInconsistencyException,
            ns::format("*** -[JXArray %s]: mutating method sent to immutable object", selector));
    }
}

void JXArray::didMutate()
{
    // Zero is skipped on overflow, as it would turn the array immutable.
    if (++m_mutations == 0)
        m_mutations = 1;
}

void JXArray::insertObject(JXValue value, size_t index)
{
    checkMutable("insertObject:atIndex:");
    // An index equal to the count appends, so the bound is one higher than for reading: with 3
    // elements, 3 is accepted and 4 is refused.
    if (index > m_count)
        beyondBounds("insertObject:atIndex:", index, size_t(m_count) + 1);
    // Grows by 16 while one slot is still free: an array made with 3 elements moves to 19 slots on
    // its first insertion, and to 35 when it holds 18.
    if (m_count + 1 >= m_capacity) {
        if (m_capacity > UINT32_MAX - 16)
            throw ns::Exception("NSMallocException", "Unable to resize objects array.");
        auto* grown = static_cast<JXValue*>(m_document->allocate(sizeof(JXValue) * (size_t(m_capacity) + 16)));
        for (uint32_t i = 0; i < m_capacity + 16; ++i)
            new (grown + i) JXValue;
        if (m_count)
            std::memcpy(static_cast<void*>(grown), m_objects, sizeof(JXValue) * m_count);
        m_objects = grown;
        m_capacity += 16;
    }
    std::memmove(static_cast<void*>(m_objects + index + 1), m_objects + index, sizeof(JXValue) * (m_count - index));
    m_objects[index] = value;
    ++m_count;
    didMutate();
}

void JXArray::removeObjectAtIndex(size_t index)
{
    checkMutable("removeObjectAtIndex:");
    if (index >= m_count)
        beyondBounds("removeObjectAtIndex:", index, m_count);
    std::memmove(static_cast<void*>(m_objects + index), m_objects + index + 1, sizeof(JXValue) * (m_count - index - 1));
    --m_count;
    m_objects[m_count] = JXValue();
    didMutate();
}

void JXArray::removeLastObject()
{
    checkMutable("removeLastObject");
    // An empty array passes 0, which removeObjectAtIndex refuses with a range exception.
    removeObjectAtIndex(m_count ? m_count - 1 : 0);
}

void JXArray::replaceObjectAtIndex(size_t index, JXValue value)
{
    checkMutable("replaceObjectAtIndex:withObject:");
    if (index >= m_count)
        beyondBounds("replaceObjectAtIndex:withObject:", index, m_count);
    m_objects[index] = value;
    didMutate();
}
