/*
 * Parses arbitrary bytes as a change log, writes what parsed as a binary property list and parses
 * that again, trapping when the second log differs.
 */
#include "cd/UbiquitousContent.h"
#include "ns/PropertyListSerialization.h"

#include <cstddef>
#include <cstdint>

// A log that reads must write back to a log that reads the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    auto log = cd::parseChangeLog(ns::Data(bytes, size));
    if (!log)
        return 0;
    auto written = ns::PropertyListSerialization::dataWithPropertyList(
        log.value().propertyList(), ns::PropertyListFormat::Binary);
    if (!written)
        __builtin_trap();
    auto again = cd::parseChangeLog(written.value());
    // Entries are compared by number, not by content; sequence and device must be equal.
    if (!again || again.value().entries.size() != log.value().entries.size()
        || again.value().sequence != log.value().sequence || again.value().device != log.value().device)
        __builtin_trap();
    return 0;
}
