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

} // namespace ns
