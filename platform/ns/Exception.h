/*
 * Carries a name, a reason and user info through C++ throw and catch, with the text for what() put
 * together once, at construction.
 */
#pragma once

#include "ns/Value.h"

#include <exception>
#include <string>

namespace ns {

inline constexpr const char* NSInvalidArgumentException = "NSInvalidArgumentException";
inline constexpr const char* NSRangeException = "NSRangeException";
inline constexpr const char* NSInternalInconsistencyException = "NSInternalInconsistencyException";
inline constexpr const char* NSGenericException = "NSGenericException";

// A named exception with a reason, for the few places where the system raises and catches them.
class Exception : public std::exception {
public:
    Exception(std::string name, std::string reason, Dictionary userInfo = {})
        : m_name(std::move(name))
        , m_reason(std::move(reason))
        , m_userInfo(std::move(userInfo))
        , m_what(m_name + ": " + m_reason)
    {
    }

    const std::string& name() const { return m_name; }
    const std::string& reason() const { return m_reason; }
    const Dictionary& userInfo() const { return m_userInfo; }
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    std::string m_name;
    std::string m_reason;
    Dictionary m_userInfo;
    // Must stay declared after m_name and m_reason: members are initialized in declaration order,
    // and this one is joined from those two. what() returns a pointer into it, valid only while
    // the exception lives.
    std::string m_what;
};

} // namespace ns
