#pragma once

#include "ns/Value.h"

namespace ns {

// The platform class a value stands for ("NSNumber", "NSString", "NSNull", ...), as messages about
// values of an unexpected kind name it; nothing for an object reference, whose own class tells.
const char* foundationClassName(const Value&);

} // namespace ns
