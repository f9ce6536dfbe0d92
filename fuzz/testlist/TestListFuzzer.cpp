// Hostile test-list bodies into the entries the screens show. Besides "no crash": every entry has
// the title it was read from, and the keys read as strings come out as strings of the entry.

#include "kit/TestListEntry.h"
#include "ns/Data.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    auto entries = TestListEntry::entriesFromData(ns::Data(bytes, size));
    if (!entries)
        return 0;
    if (entries->empty())
        abort();
    for (auto& entry : *entries) {
        auto* title = entry.dictionary().find("title");
        if (!title || !title->isString() || title->string() != entry.title())
            abort();
        auto* content = entry.dictionary().find("content");
        if (!entry.content().empty() && (!content || !content->isString()))
            abort();
        (void)entry.isBanner();
        (void)entry.cover();
        (void)entry.coverHD();
    }
    return 0;
}
