/*
 * Prepares text, locale and time values for hits and supplies random numbers. The language and
 * country helpers come in pairs: one reads the platform's current setting and passes it to another
 * that works on its argument alone. Between calls only the random source, behind a lock, and the
 * atomic debug flag are kept.
 */
#include "Analytics/ALUtils.h"

#include "ns/Bundle.h"
#include "ns/Clock.h"
#include "ns/Locale.h"
#include "ns/Log.h"
#include "ns/PercentEscape.h"
#include "ns/String.h"
#include "sec/Random.h"

#include <atomic>
#include <cmath>
#include <mutex>

namespace {
// Clock readings count from 2001: 31 years with 8 leap days make 11323 days of 86400 seconds.
constexpr double kSecondsFrom1970To2001 = 978307200.0;
constexpr ns::AsciiSet kALUnescaped = ns::AsciiAlphanumerics + ns::AsciiSet("-_.!~*'()");

std::mutex s_randomLock;
std::function<uint32_t()> s_randomSource; // Guarded by s_randomLock.
std::atomic<bool> s_debug { false };
} // namespace

std::optional<std::string> ALUtils::urlEncodeString(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    return urlEncodeString(std::string_view(*text));
}

std::string ALUtils::urlEncodeString(std::string_view text)
{
    return ns::stringByAddingPercentEscapes(text, kALUnescaped);
}

std::string ALUtils::systemLanguage() { return systemLanguageFromLanguages(ns::Bundle::preferredLanguages()); }

std::string ALUtils::systemLanguageFromLanguages(const std::vector<std::string>& languages)
{
    if (languages.empty())
        return "en";
    return ns::lowercaseString(languages.front());
}

std::optional<std::string> ALUtils::systemCountry()
{
    return systemCountryFromLocaleIdentifier(ns::Locale::current().identifier());
}

std::optional<std::string> ALUtils::systemCountryFromLocaleIdentifier(std::string_view identifier)
{
    auto country = ns::Locale(identifier).countryCode();
    if (!country || country->empty())
        return std::nullopt;
    return ns::lowercaseString(*country);
}

std::string ALUtils::languageAndCountry()
{
    // The language is used whole, so a first preference of "en-GB" with the country "US" gives
    // "en-gb-us".
    auto language = systemLanguage();
    auto country = systemCountry();
    return country ? language + "-" + *country : language;
}

int64_t ALUtils::timeMillisForSecondsSince1970(double seconds) { return static_cast<int64_t>(seconds * 1000.0); }

int64_t ALUtils::currentTimeMillis()
{
    return timeMillisForSecondsSince1970(ns::Clock::current().now() + kSecondsFrom1970To2001);
}

int64_t ALUtils::currentTimeSeconds()
{
    return static_cast<int64_t>(std::floor(ns::Clock::current().now() + kSecondsFrom1970To2001));
}

// Reads a 64-bit integer at the beginning as the platform's scanner does: blanks, a sign, digits.
static std::optional<int64_t> scanLongLong(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9')
        return std::nullopt;
    uint64_t value = 0;
    constexpr uint64_t limit = uint64_t(INT64_MAX);
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + uint64_t(text[i] - '0');
        if (value > limit + (negative ? 1 : 0))
            return negative ? INT64_MIN : INT64_MAX;
    }
    // Negated while still unsigned, because 2^63, the magnitude of INT64_MIN, has no positive
    // int64_t to negate.
    return negative ? int64_t(0 - value) : int64_t(value);
}

std::string ALUtils::addQueueTimeParameter(std::string_view hit, int64_t now)
{
    // Exactly two pieces mean one build time; with none or several the hit stays as it is. For
    // "a=1&utmht=1000&b=2" at 4500 the second piece is "1000&b=2", the scan stops at "&" with
    // 1000, and "&utmqt=3500" goes on the end.
    auto parts = ns::componentsSeparatedByString(hit, "utmht=");
    if (parts.size() != 2)
        return std::string(hit);
    auto built = scanLongLong(parts[1]);
    if (!built || *built <= 0) {
        ns::log("Error parsing utmht parameter: %@", parts[1]);
        return std::string(hit);
    }
    return ns::format("%@&utmqt=%lld", hit, static_cast<long long>(now - *built));
}

std::map<std::string, std::optional<std::string>> ALUtils::paramsFromQuery(const std::optional<std::string>& query)
{
    std::map<std::string, std::optional<std::string>> params;
    if (!query)
        return params;
    // Splitting at the first "=" keeps later ones in the value, and a repeated key keeps its last
    // piece: "a=1&b&a=x=y" gives a as "x=y" and b without a value.
    for (auto& piece : ns::componentsSeparatedByString(*query, "&")) {
        auto equals = piece.find('=');
        if (equals == std::string::npos)
            params[piece] = std::nullopt;
        else
            params[piece.substr(0, equals)] = piece.substr(equals + 1);
    }
    return params;
}

uint32_t ALUtils::random32()
{
    {
        // Held while the replacement source runs, so its calls never overlap; that source must not
        // call back into random32 or the setter, as the mutex is not recursive.
        std::lock_guard guard(s_randomLock);
        if (s_randomSource)
            return s_randomSource();
    }
    return sec::Random::uniform32();
}

// Masking before the cast keeps the result non-negative: 0xffffffff becomes 2147483647.
int32_t ALUtils::random31() { return static_cast<int32_t>(random32() & 0x7fffffffu); }

void ALUtils::setRandomSourceForTesting(std::function<uint32_t()> source)
{
    std::lock_guard guard(s_randomLock);
    s_randomSource = std::move(source);
}

bool ALUtils::debugEnabled() { return s_debug.load(); }

void ALUtils::setDebugEnabled(bool value) { s_debug.store(value); }
