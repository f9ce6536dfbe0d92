#include "ns/PropertyListSerialization.h"

#include <cstddef>
#include <cstdint>

// Whatever is read must also be writable again (the reader only hands out property-list kinds), and
// reading what was written must give the same bytes once more.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    ns::Data data(bytes, size);
    ns::PropertyListLimits limits;
    limits.maxMaterializedBytes = 16u << 20;
    auto value = ns::PropertyListSerialization::propertyListWithData(data, nullptr, limits);
    if (value) {
        auto written
            = ns::PropertyListSerialization::dataWithPropertyList(value.value(), ns::PropertyListFormat::Binary);
        if (!written)
            __builtin_trap();
        auto again = ns::PropertyListSerialization::propertyListWithData(written.value(), nullptr, limits);
        if (!again)
            __builtin_trap();
        auto rewritten
            = ns::PropertyListSerialization::dataWithPropertyList(again.value(), ns::PropertyListFormat::Binary);
        if (!rewritten || !(rewritten.value() == written.value()))
            __builtin_trap();
    }
    return 0;
}
