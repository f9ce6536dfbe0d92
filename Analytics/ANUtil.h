/*
 * Declares two classes of static helpers, one describing exceptions and errors as text and one
 * building errors in a single domain. Neither can be instantiated.
 */
#pragma once

#include "ns/Error.h"
#include "ns/Format.h"

#include <optional>
#include <string>

namespace ns {
// A forward declaration is enough here because the class is used through a pointer alone.
class Exception;
}

class ANUtil {
public:
    ANUtil() = delete;

    // The exception's name and call stack, cut at 150 characters.
    static std::optional<std::string> descriptionFromException(const ns::Exception*);
    // "<domain> <code>: <localized description>".
    static std::optional<std::string> descriptionFromError(const ns::Error*);
};

inline constexpr const char* kANErrorDomain = "com.analytics.error";

// Errors of the analytics domain.
class ANError {
public:
    ANError() = delete;

    static ns::Error errorWithCode(int64_t code);
    static ns::Error errorWithCode(int64_t code, std::string description);
    static ns::Error errorWithCode(int64_t code, std::string failedFilePath, std::string description);
    static ns::Error errorWithCode(int64_t code, const ns::Error& underlyingError, std::string description);

    // The formatted text becomes the error's description. For a file path or an underlying error,
    // call errorWithCode() directly.
    template <typename... Args>
    static ns::Error errorWithFormat(int64_t code, std::string_view format, const Args&... args)
    {
        return errorWithCode(code, ns::format(format, args...));
    }
};
