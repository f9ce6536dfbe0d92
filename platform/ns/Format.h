#pragma once

#include "ns/Object.h"

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

// printf-style formatting with the platform's "%@" (an object's description; "(null)" for a missing
// object). Format strings may come from translations, so every conversion is checked against the
// argument it meets at run time: a mismatch or a missing argument formats something sensible (a
// number converted, a description, "(null)" or 0) and never reads memory it should not.
//
//   ns::format("%@ has %d classes (%.1f%%)", name, count, share)
//   ns::format("%2$@ %1$@", first, second)      // positional, as translations reorder
//
// Supported: flags "-+ #0'", width and precision (also "*" and "*n$"), length modifiers
// hh h l ll q L z t j (integer arguments are narrowed to the modifier's width as C would read them),
// and the conversions d i u x X o c C s S @ f F e E g G a A p %. "%n" writes nothing.

namespace ns {

class Value;

// One argument, tagged with what it is. Made by `ns::format` from the C++ arguments; views point
// into the caller's arguments, which outlive the call.
class FormatArgument {
public:
    enum class Kind : uint8_t { Null, Signed, Unsigned, Real, Text, Pointer };

    FormatArgument()
        : m_kind(Kind::Null)
    {
    }
    FormatArgument(std::nullptr_t)
        : m_kind(Kind::Null)
    {
    }
    FormatArgument(bool b)
        : m_kind(Kind::Signed)
        , m_signed(b ? 1 : 0)
    {
    }
    template <typename T>
    requires(std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, bool>) FormatArgument(T v)
        : m_kind(Kind::Signed)
        , m_signed(int64_t(v))
    {
    }
    template <typename T>
    requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>) FormatArgument(T v)
        : m_kind(Kind::Unsigned)
        , m_unsigned(uint64_t(v))
    {
    }
    template <typename T>
    requires std::is_enum_v<T> FormatArgument(T v)
        : FormatArgument(std::underlying_type_t<T>(v))
    {
    }
    template <typename T>
    requires std::is_floating_point_v<T> FormatArgument(T v)
        : m_kind(Kind::Real)
        , m_real(double(v))
    {
    }
    FormatArgument(const char* s)
        : m_kind(s ? Kind::Text : Kind::Null)
        , m_text(s ? std::string_view(s) : std::string_view())
    {
    }
    FormatArgument(char* s)
        : FormatArgument(static_cast<const char*>(s))
    {
    }
    FormatArgument(std::string_view s)
        : m_kind(Kind::Text)
        , m_text(s)
    {
    }
    FormatArgument(const std::string& s)
        : m_kind(Kind::Text)
        , m_text(s)
    {
    }
    FormatArgument(const std::optional<std::string>& s)
        : m_kind(s ? Kind::Text : Kind::Null)
        , m_text(s ? std::string_view(*s) : std::string_view())
    {
    }
    // A Value formats as its number when it holds one, and otherwise as its description; a null
    // Value is a missing object.
    FormatArgument(const Value&);
    FormatArgument(const Object*);
    FormatArgument(const Object& o)
        : FormatArgument(&o)
    {
    }
    template <typename T>
    requires std::is_base_of_v<Object, T> FormatArgument(const std::shared_ptr<T>& o)
        : FormatArgument(static_cast<const Object*>(o.get()))
    {
    }
    // Other values that describe themselves (ns::Date, ns::Data, ns::Error, ...).
    template <typename T>
    requires(!std::is_base_of_v<Object, T> && !std::is_same_v<T, Value> && requires(const T& t) {
            { t.description() } -> std::convertible_to<std::string>;
        })
    FormatArgument(const T& v)
        : m_kind(Kind::Text)
        , m_owned(std::make_shared<std::string>(v.description()))
    {
        m_text = *m_owned;
    }
    FormatArgument(const void* p)
        : m_kind(Kind::Pointer)
        , m_unsigned(reinterpret_cast<uintptr_t>(p))
    {
    }

    Kind kind() const { return m_kind; }
    int64_t signedValue() const { return m_signed; }
    uint64_t unsignedValue() const { return m_unsigned; }
    double realValue() const { return m_real; }
    std::string_view text() const { return m_text; }

private:
    Kind m_kind;
    union {
        int64_t m_signed;
        uint64_t m_unsigned;
        double m_real { 0 };
    };
    std::string_view m_text;
    std::shared_ptr<std::string> m_owned;
};

std::string formatArguments(std::string_view format, std::span<const FormatArgument> arguments);

template <typename... Args> std::string format(std::string_view formatString, const Args&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        return formatArguments(formatString, {});
    } else {
        const FormatArgument arguments[] = { FormatArgument(args)... };
        return formatArguments(formatString, arguments);
    }
}

} // namespace ns
