#pragma once

#include "ns/Exception.h"

#include <exception>
#include <string>

// The names of the exceptions the tag manager raises and catches (as ns::Exception).
inline constexpr const char* TAGIllegalArgumentException = "IllegalArgumentException";
inline constexpr const char* TAGInvalidResourceException = "InvalidResourceException";
inline constexpr const char* TAGListenerPushLoopException = "TAGListenerPushLoop";
inline constexpr const char* TAGNoSuchAlgorithmException = "NoSuchAlgorithmException";

// What a log line says of a caught exception: the reason of a named one, else its text.
inline std::string TAGExceptionDescription(const std::exception& exception)
{
    if (auto* named = dynamic_cast<const ns::Exception*>(&exception))
        return named->reason();
    return exception.what();
}
