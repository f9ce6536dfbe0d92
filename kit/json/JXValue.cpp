/*
 * Converts decoded JSON values to plain C++ and platform values, compares them, and manages the
 * memory that their strings live in. The scalar accessors switch on the kind and leave string
 * parsing to ns::Value, while toValue and operator== walk containers recursively. A JXDocument
 * keeps its memory in a linked list of blocks: allocateSlowly adds one and the destructor releases
 * them. Blocks of the standard size pass through a mutex-guarded pool shared by all documents;
 * other sizes use malloc and free directly.
 */
#include "kit/json/JXValue.h"

#include "kit/json/JXArray.h"
#include "kit/json/JXDictionary.h"
#include "kit/json/JXDocument.h"
#include "ns/Value.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

bool JXValue::boolValue() const
{
    switch (kind()) {
    case Kind::Bool:
    case Kind::Integer:
        return m_integer != 0;
    case Kind::Unsigned:
        return m_unsigned != 0;
    case Kind::Real:
        return m_real != 0;
    case Kind::String:
        return ns::Value(string()).boolValue();
    case Kind::Null:
    case Kind::Array:
    case Kind::Dictionary:
        break;
    }
    return false;
}

int64_t JXValue::integerValue() const
{
    switch (kind()) {
    case Kind::Bool:
    case Kind::Integer:
        return m_integer;
    // The detour through ns::Value leaves out-of-range numbers to the platform's conversion. A
    // plain cast would not do: for a real such as 1e300, which no int64_t can hold, C++ leaves the
    // result undefined.
    case Kind::Unsigned:
    case Kind::Real:
        return ns::Value(
            kind() == Kind::Real ? ns::Value(m_real) : ns::Value(static_cast<unsigned long long>(m_unsigned)))
            .integerValue();
    case Kind::String:
        return ns::Value(string()).integerValue();
    case Kind::Null:
    case Kind::Array:
    case Kind::Dictionary:
        break;
    }
    return 0;
}

uint64_t JXValue::unsignedIntegerValue() const
{
    if (kind() == Kind::Unsigned)
        return m_unsigned;
    return toValue().unsignedIntegerValue();
}

double JXValue::doubleValue() const
{
    switch (kind()) {
    case Kind::Bool:
    case Kind::Integer:
        return double(m_integer);
    case Kind::Unsigned:
        return double(m_unsigned);
    case Kind::Real:
        return m_real;
    case Kind::String:
        return ns::Value(string()).doubleValue();
    case Kind::Null:
    case Kind::Array:
    case Kind::Dictionary:
        break;
    }
    return 0;
}

// Copies the tree depth first, one level of call stack per level of nesting. String bytes and keys
// are copied too, so the result stays usable after the document is gone.
ns::Value JXValue::toValue() const
{
    switch (kind()) {
    case Kind::Null:
        return ns::Value();
    case Kind::Bool:
        return ns::Value(m_integer != 0);
    case Kind::Integer:
        return ns::Value(static_cast<long long>(m_integer));
    case Kind::Unsigned:
        return ns::Value(static_cast<unsigned long long>(m_unsigned));
    case Kind::Real:
        return ns::Value(m_real);
    case Kind::String:
        return ns::Value(std::string(string()));
    case Kind::Array: {
        ns::Array elements;
        elements.reserve(m_array->count());
        for (auto& element : *m_array)
            elements.push_back(element.toValue());
        return ns::Value(std::move(elements));
    }
    case Kind::Dictionary: {
        ns::Dictionary members;
        members.reserve(m_dictionary->count());
        for (auto& entry : *m_dictionary)
            members.appendUnchecked(std::string(entry.keyView()), entry.object.toValue());
        return ns::Value(std::move(members));
    }
    }
    return ns::Value();
}

bool JXValue::operator==(const JXValue& other) const
{
    if (isNumber() && other.isNumber()) {
        // With a real on either side both are compared as doubles, so large integers are rounded
        // first: integer 9007199254740993 equals real 9007199254740992.0. NaN equals no number,
        // itself included.
        if (kind() == Kind::Real || other.kind() == Kind::Real)
            return doubleValue() == other.doubleValue();
        // Both sides are integers now, and equal bits are not enough: signed -1 and unsigned
        // 18446744073709551615 share the same 64 bits. Comparing the signs tells them apart.
        bool negative = kind() != Kind::Unsigned && m_integer < 0;
        bool otherNegative = other.kind() != Kind::Unsigned && other.m_integer < 0;
        return negative == otherNegative && m_unsigned == other.m_unsigned;
    }
    if (kind() != other.kind())
        return false;
    switch (kind()) {
    case Kind::Null:
        return true;
    case Kind::String:
        return m_shape == other.m_shape
            && (m_string == other.m_string || std::memcmp(m_string, other.m_string, uint32_t(m_shape)) == 0);
    case Kind::Array: {
        if (m_array == other.m_array)
            return true;
        if (m_array->count() != other.m_array->count())
            return false;
        for (uint32_t i = 0; i < m_array->count(); ++i) {
            if (!(m_array->begin()[i] == other.m_array->begin()[i]))
                return false;
        }
        return true;
    }
    case Kind::Dictionary: {
        if (m_dictionary == other.m_dictionary)
            return true;
        if (m_dictionary->count() != other.m_dictionary->count())
            return false;
        // Looking up one side's keys in the other suffices because the counts match, provided that
        // no dictionary holds a key twice.
        for (auto& entry : *m_dictionary) {
            auto* found = other.m_dictionary->objectForKey(entry.keyView());
            if (!found || !(entry.object == *found))
                return false;
        }
        return true;
    }
    case Kind::Bool:
    case Kind::Integer:
    case Kind::Unsigned:
    case Kind::Real:
        break;
    }
    return false;
}

ns::Value JXObject::toValue() const { return m_value.toValue(); }

// Header at the front of each block; the bytes handed out start after it. The recorded size later
// decides whether the block goes to the pool or to free.
struct JXDocument::Block {
    Block* next;
    size_t size;
};

namespace {

// Large documents are built from standard blocks that go back to a small process-wide pool when
// their document goes, so that decoding one feed after another reuses warm memory instead of
// having the C library return it to the system and fault it in again.
constexpr size_t s_standardBlockSize = 256 * 1024;
constexpr size_t s_minimumBlockSize = 4 * 1024;
constexpr size_t s_poolCapacity = 32;

struct BlockPool {
    // Guards: blocks, count.
    std::mutex lock;
    void* blocks[s_poolCapacity];
    size_t count { 0 };
};

BlockPool& pool()
{
    // Allocated once and never destroyed, so documents that die during static destruction at exit
    // can still give blocks back.
    static auto* pool = new BlockPool;
    return *pool;
}

void* takeStandardBlock()
{
    {
        auto& p = pool();
        std::lock_guard guard(p.lock);
        if (p.count)
            return p.blocks[--p.count];
    }
    return std::malloc(s_standardBlockSize);
}

void giveBackStandardBlock(void* block)
{
    {
        auto& p = pool();
        std::lock_guard guard(p.lock);
        if (p.count < s_poolCapacity) {
            p.blocks[p.count++] = block;
            return;
        }
    }
    std::free(block);
}

} // namespace

JXDocument::JXDocument(size_t expectedSize)
    : m_nextBlockSize(std::clamp(expectedSize, s_minimumBlockSize, s_standardBlockSize))
{
}

JXDocument::~JXDocument()
{
    while (m_blocks) {
        Block* next = m_blocks->next;
        if (m_blocks->size == s_standardBlockSize)
            giveBackStandardBlock(m_blocks);
        else
            std::free(m_blocks);
        m_blocks = next;
    }
}

void* JXDocument::allocateSlowly(size_t bytes, size_t alignment)
{
    // Leaves room for the header and the worst padding that the alignment can need, so the retry
    // at the end fits. A sum that wraps round below bytes signals overflow.
    size_t needed = bytes + alignment + sizeof(Block);
    if (needed < bytes)
        throw std::bad_alloc();
    // With a first block of 4096, a request for 5000 bytes aligned to 8 needs 5000 + 8 + 16 = 5024
    // on a 64-bit platform and gets a standard block of 262144, while one for 300000 gets a block
    // of exactly 300024.
    size_t size = needed > m_nextBlockSize ? needed : m_nextBlockSize;
    // Requests a little above a small first block move straight to standard blocks.
    if (size > m_nextBlockSize && size <= s_standardBlockSize)
        size = s_standardBlockSize;
    auto* block = static_cast<Block*>(size == s_standardBlockSize ? takeStandardBlock() : std::malloc(size));
    if (!block)
        throw std::bad_alloc();
    block->next = m_blocks;
    block->size = size;
    m_blocks = block;
    ++m_blockCount;
    m_cursor = reinterpret_cast<char*>(block + 1);
    m_limit = reinterpret_cast<char*>(block) + size;
    m_nextBlockSize = s_standardBlockSize;
    return allocate(bytes, alignment);
}

JXValue JXDocument::makeString(std::string_view text)
{
    if (text.empty())
        return JXValue::string("", 0);
    // The length must fit the low 32 bits of JXValue's m_shape; the kind sits above them.
    if (text.size() > UINT32_MAX)
        throw std::bad_alloc();
    auto* bytes = static_cast<char*>(allocate(text.size() + 1, 1));
    std::memcpy(bytes, text.data(), text.size());
    bytes[text.size()] = 0;
    return JXValue::string(bytes, uint32_t(text.size()));
}
