#pragma once

#include "kit/regex/RXEngine.h"

#include <memory>
#include <string>

// The private state of one block enumeration: a clone of the cached compiled expression and a
// snapshot of the subject, so the blocks run without the cache's lock, may use the library
// themselves, and do not see changes made to the subject meanwhile.
class RXBlockEnumerationHelper {
public:
    // Nothing when the expression does not compile (the error is in `error`) or ICU refuses the
    // clone or the text (deferred as "RXICURegexException").
    static std::unique_ptr<RXBlockEnumerationHelper> create(std::string_view regex, RXRegexOptions,
        std::string_view subject, ns::Range range, ns::Error* error, rx::Deferred&);
    ~RXBlockEnumerationHelper();
    RXBlockEnumerationHelper(const RXBlockEnumerationHelper&) = delete;
    RXBlockEnumerationHelper& operator=(const RXBlockEnumerationHelper&) = delete;

    rx::CachedRegex& cachedRegex() { return m_cachedRegex; }
    const std::u16string& snapshot() const { return m_snapshot; }

private:
    RXBlockEnumerationHelper() = default;

    rx::CachedRegex m_cachedRegex;
    std::u16string m_snapshot;
};
