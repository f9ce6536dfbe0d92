/*
 * Turns exceptions and errors into short texts, and builds errors of the analytics domain. The
 * longer errorWithCode() overloads start from the one that sets the description and then add one
 * more entry to the error's user info.
 */
#include "Analytics/ANUtil.h"

#include "Analytics/ANExceptionHandler.h"
#include "ns/Exception.h"

// A null exception gives no text at all, which differs from an empty description.
std::optional<std::string> ANUtil::descriptionFromException(const ns::Exception* exception)
{
    if (!exception)
        return std::nullopt;
    return ANExceptionParser::exceptionDescription(*exception, 150);
}

std::optional<std::string> ANUtil::descriptionFromError(const ns::Error* error)
{
    if (!error)
        return std::nullopt;
    // The cast makes the code's type match %ld, whatever integer type code() returns.
    return ns::format("%@ %ld: %@", error->domain(), long(error->code()), error->localizedDescription());
}

ns::Error ANError::errorWithCode(int64_t code) { return ns::Error(kANErrorDomain, code); }

ns::Error ANError::errorWithCode(int64_t code, std::string description)
{
    return ns::Error::withDescription(kANErrorDomain, code, std::move(description));
}

ns::Error ANError::errorWithCode(int64_t code, std::string failedFilePath, std::string description)
{
    auto error = errorWithCode(code, std::move(description));
    error.userInfo().set(ns::NSFilePathErrorKey, std::move(failedFilePath));
    return error;
}

ns::Error ANError::errorWithCode(int64_t code, const ns::Error& underlyingError, std::string description)
{
    auto error = errorWithCode(code, std::move(description));
    // The cause is stored as a dictionary of domain, code and description, not as an ns::Error, so
    // code that reads this key must expect a dictionary.
    ns::Dictionary underlying;
    underlying.set("domain", underlyingError.domain());
    underlying.set("code", underlyingError.code());
    underlying.set(ns::NSLocalizedDescriptionKey, underlyingError.localizedDescription());
    error.userInfo().set(ns::NSUnderlyingErrorKey, std::move(underlying));
    return error;
}
