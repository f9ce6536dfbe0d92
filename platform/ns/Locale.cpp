/*
 * Rewrites a locale identifier into ICU's canonical spelling at construction, so that equality and
 * the language and country lookups work on one form. The process-wide current locale sits behind a
 * mutex. It is filled from ICU's default on first request, replaced by setCurrent, and emptied by
 * resetCurrent so that the next request asks ICU again.
 */
#include "ns/Locale.h"

#include <unicode/locid.h>
#include <unicode/uloc.h>

#include <mutex>

namespace ns {

namespace {

    struct Current {
        // Guards: locale.
        std::mutex lock;
        std::optional<Locale> locale;
    };

    Current& currentState()
    {
        static Current* c = new Current;
        return *c;
    }

} // namespace

Locale::Locale(std::string_view identifier)
{
    // ICU's canonical form keeps "en_US", turns "en-US" into "en_US" and drops encodings (".UTF-8").
    std::string raw(identifier.substr(0, std::min<size_t>(identifier.size(), 96)));
    // ICU takes a C string and would stop at an embedded NUL, canonicalising only the part before
    // it.
    if (raw.find('\0') != std::string::npos)
        raw.clear();
    char canonical[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode error = U_ZERO_ERROR;
    int32_t length = uloc_canonicalize(raw.c_str(), canonical, sizeof canonical, &error);
    // A result that is empty or fills the buffer counts as a failure too; the raw text, at most 96
    // bytes, is kept instead.
    if (U_FAILURE(error) || length <= 0 || length >= int32_t(sizeof canonical))
        m_identifier = raw;
    else
        m_identifier.assign(canonical, size_t(length));
    if (m_identifier == "c" || m_identifier == "posix")
        m_identifier = "en_US_POSIX";
}

Locale Locale::current()
{
    auto& c = currentState();
    std::lock_guard guard(c.lock);
    if (!c.locale)
        c.locale = Locale(uloc_getDefault());
    return *c.locale;
}

void Locale::setCurrent(const Locale& locale)
{
    auto& c = currentState();
    std::lock_guard guard(c.lock);
    c.locale = locale;
}

void Locale::resetCurrent()
{
    auto& c = currentState();
    std::lock_guard guard(c.lock);
    c.locale.reset();
}

std::string Locale::languageCode() const { return icu::Locale(m_identifier.c_str()).getLanguage(); }

std::optional<std::string> Locale::countryCode() const
{
    std::string country = icu::Locale(m_identifier.c_str()).getCountry();
    if (country.empty())
        return std::nullopt;
    return country;
}

} // namespace ns
