#pragma once

#include "ns/Error.h"
#include "ns/PropertyListSerialization.h"
#include "ns/Value.h"

#include <cstdint>
#include <string_view>

namespace ns {

// The reader's errors share the property-list reader's code (NSPropertyListReadCorruptError).

// The platform's JSON reader: strict RFC 8259 text in UTF-8 to a value (dictionaries keep the
// document's order; a repeated key keeps its first place and its last value). Unlike the kit's
// decoder it accepts a scalar at the top level when asked to. Nesting deeper than
// JSONScanner::maximumDepth is refused.
class JSONSerialization {
public:
    enum ReadingOptions : uint32_t {
        MutableContainers = 1,
        MutableLeaves = 2,
        FragmentsAllowed = 4,
    };

    // Values are values here, so the two mutability options change nothing.
    static ErrorOr<Value> JSONObjectWithData(const Data&, uint32_t options = 0);
    static ErrorOr<Value> JSONObjectWithBytes(std::string_view utf8, uint32_t options = 0);
};

} // namespace ns
