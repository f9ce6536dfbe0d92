#pragma once

#include "ns/Error.h"
#include "ns/PropertyListSerialization.h"
#include "ns/Value.h"

#include <string_view>

namespace ns {

// The XML property-list format. Reading is the foundation layer's own, bounded like the binary
// reader (nesting, expansion, well-formed text only); writing goes through the property-list
// library, which is safe with values that come from this process.
class XMLPropertyList {
public:
    static bool looksLikeXML(std::string_view);
    static ErrorOr<Value> read(std::string_view, const PropertyListLimits&);
    static ErrorOr<Data> write(const Value&);
};

} // namespace ns
