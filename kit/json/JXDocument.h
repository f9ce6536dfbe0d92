#pragma once

#include "kit/json/JXValue.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The memory of one decoded tree: strings and containers are carved out of large blocks that are
// all freed together with the document, so decoding allocates a handful of times whatever the
// size of the tree. Mutable containers grow inside it too (a grown container's old block stays
// until the document goes).
class JXDocument {
public:
    explicit JXDocument(size_t expectedSize = 0);
    ~JXDocument();
    JXDocument(const JXDocument&) = delete;
    JXDocument& operator=(const JXDocument&) = delete;

    void* allocate(size_t bytes, size_t alignment = alignof(JXValue))
    {
        auto address = (reinterpret_cast<uintptr_t>(m_cursor) + alignment - 1) & ~uintptr_t(alignment - 1);
        if (address + bytes > reinterpret_cast<uintptr_t>(m_limit))
            return allocateSlowly(bytes, alignment);
        m_cursor = reinterpret_cast<char*>(address + bytes);
        return reinterpret_cast<void*>(address);
    }

    // Where `bytes` bytes may be written at once in the current block, or null when it has less
    // room left; what the caller keeps of them it then takes, and the rest stays free.
    char* room(size_t bytes) { return size_t(m_limit - m_cursor) >= bytes ? m_cursor : nullptr; }
    void take(size_t bytes) { m_cursor += bytes; }

    // A copy of the text in the document (NUL-terminated); the empty text is a shared constant.
    JXValue makeString(std::string_view);

    // The arena's own bookkeeping, for tests of growth.
    size_t blockCount() const { return m_blockCount; }

private:
    struct Block;
    void* allocateSlowly(size_t bytes, size_t alignment);

    Block* m_blocks { nullptr };
    char* m_cursor { nullptr };
    char* m_limit { nullptr };
    size_t m_nextBlockSize;
    size_t m_blockCount { 0 };
};
