#pragma once

#include "ns/Error.h"
#include "ns/PropertyListSerialization.h"
#include "ns/Value.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ns {

// The "bplist00" format, read and written by the foundation layer itself: every offset, count and
// length in the input is checked against the input before it is used, objects are materialised at
// most once, and nesting and cycles are refused.
class BinaryPropertyList {
public:
    static bool hasHeader(std::span<const uint8_t>);
    static ErrorOr<Value> read(std::span<const uint8_t>, const PropertyListLimits&);
    static ErrorOr<Data> write(const Value&);
};

Error propertyListReadError(std::string description);
Error propertyListWriteError(std::string description);

} // namespace ns
