#pragma once

#include "ns/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace ns {

inline constexpr const char* NSLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* NSUnderlyingErrorKey = "NSUnderlyingError";
inline constexpr const char* NSFilePathErrorKey = "NSFilePath";
inline constexpr const char* NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* NSPOSIXErrorDomain = "NSPOSIXErrorDomain";

// An error of a domain and a code, with user info: the platform's error object as a value.
class Error {
public:
    Error() = default;
    Error(std::string domain, int64_t code, Dictionary userInfo = {});
    // The usual shape: a domain, a code and a localized description.
    static Error withDescription(std::string domain, int64_t code, std::string description);

    const std::string& domain() const { return m_domain; }
    int64_t code() const { return m_code; }
    const Dictionary& userInfo() const { return m_userInfo; }
    Dictionary& userInfo() { return m_userInfo; }

    // The description in the user info, or "The operation couldn't be completed. (<domain> error
    // <code>.)" as the platform words it.
    std::string localizedDescription() const;
    // "Error Domain=<domain> Code=<code> \"<description>\" UserInfo=..." for logs.
    std::string description() const;

    bool operator==(const Error& other) const { return m_domain == other.m_domain && m_code == other.m_code; }

private:
    std::string m_domain;
    int64_t m_code { 0 };
    Dictionary m_userInfo;
};

// The C++ form of "a result, or nothing and an error": every fallible operation answers one.
template <typename T> class [[nodiscard]] ErrorOr {
public:
    ErrorOr(T value)
        : m_value(std::move(value))
    {
    }
    ErrorOr(Error error)
        : m_value(std::move(error))
    {
    }
    template <typename U>
    requires(std::is_constructible_v<T,
                 U&&> && !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, ErrorOr>)
        ErrorOr(U&& value)
        : m_value(std::in_place_index<0>, std::forward<U>(value))
    {
    }

    bool isError() const { return m_value.index() == 1; }
    bool hasValue() const { return m_value.index() == 0; }
    explicit operator bool() const { return hasValue(); }

    T& value() & { return std::get<0>(m_value); }
    const T& value() const& { return std::get<0>(m_value); }
    T&& value() && { return std::get<0>(std::move(m_value)); }
    T release() { return std::get<0>(std::move(m_value)); }
    T valueOr(T fallback) const { return hasValue() ? std::get<0>(m_value) : std::move(fallback); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }

    const Error& error() const { return std::get<1>(m_value); }

private:
    std::variant<T, Error> m_value;
};

template <> class [[nodiscard]] ErrorOr<void> {
public:
    ErrorOr() = default;
    ErrorOr(Error error)
        : m_error(std::move(error))
    {
    }

    bool isError() const { return m_error.has_value(); }
    bool hasValue() const { return !m_error.has_value(); }
    explicit operator bool() const { return hasValue(); }
    const Error& error() const { return *m_error; }
    // Lets NS_TRY take an ErrorOr<void> like any other ErrorOr.
    void value() const { }

private:
    std::optional<Error> m_error;
};

} // namespace ns

// Returns the error of an ErrorOr expression from the enclosing function, or yields its value (nothing for
// ErrorOr<void>).
#define NS_TRY(expression)                                                                                             \
    ({                                                                                                                 \
        auto _ns_try_result = (expression);                                                                            \
        if (_ns_try_result.isError())                                                                                  \
            return _ns_try_result.error();                                                                             \
        std::move(_ns_try_result).value();                                                                             \
    })
