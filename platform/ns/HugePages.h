#pragma once

#include <cstddef>
#include <vector>

namespace ns {

// Asks the kernel to back the whole huge pages inside [begin, begin + bytes) with huge pages when
// they are first written. Meant for large blocks about to be filled: one fault then maps 2 MiB
// instead of 4 KiB, and lookups spread over the block miss the TLB far less. Blocks too small to
// hold two huge pages are left alone, as is everything when the kernel declines; either way only
// the speed of the memory changes, never its content.
void adviseHugePages(void* begin, size_t bytes);

// Room for at least `count` elements, the new room of a large vector advised as above before any of
// it is written.
template <typename T> void reserveLarge(std::vector<T>& vector, size_t count)
{
    if (count <= vector.capacity())
        return;
    vector.reserve(count);
    adviseHugePages(vector.data() + vector.size(), (vector.capacity() - vector.size()) * sizeof(T));
}

// Memory for blocks that are written all over as soon as they are made (pictures, above all). A
// block of a huge page or more starts on a huge page boundary and spans whole huge pages, advised
// before anything touches them: filling it then takes one fault per 2 MiB from its first byte to its
// last, where a block from the heap keeps 4 KiB pages up to its first huge page boundary and after
// its last. The rest of its last huge page is never used. Smaller blocks come from the heap.
void* allocateLarge(size_t bytes);
// Gives back a block of allocateLarge(bytes), with the same size.
void deallocateLarge(void*, size_t bytes);

// The allocator of containers whose storage allocateLarge() provides.
template <typename T> struct LargeAllocator {
    using value_type = T;

    LargeAllocator() = default;
    template <typename U> LargeAllocator(const LargeAllocator<U>&) { }

    T* allocate(size_t count) { return static_cast<T*>(allocateLarge(count * sizeof(T))); }
    void deallocate(T* block, size_t count) { deallocateLarge(block, count * sizeof(T)); }

    template <typename U> bool operator==(const LargeAllocator<U>&) const { return true; }
};

} // namespace ns
