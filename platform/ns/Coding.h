#pragma once

#include "ns/Error.h"

#include <cstdint>

namespace ns {

class KeyedArchiver;
class KeyedUnarchiver;

// Error codes of the platform's coders (domain NSCocoaErrorDomain).
inline constexpr int64_t NSCoderReadCorruptError = 4864;
inline constexpr int64_t NSCoderInvalidValueError = 4866;

// An object that archives itself by key. It must also be an ns::Object: the archive names it by
// its className() and the superclasses registered for that name.
class Coding {
public:
    virtual ~Coding();
    virtual void encodeWithCoder(KeyedArchiver&) const = 0;
    // Called on an empty instance made by the factory the caller allowed for the class. Keys it
    // does not ask for are never decoded.
    virtual ErrorOr<void> initWithCoder(KeyedUnarchiver&) = 0;
};

} // namespace ns
