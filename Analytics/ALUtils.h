#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Helpers of the legacy tracker's formats: its percent-encoding, the user's language and country,
// the millisecond clock, the queue-time step and the query splitter.
class ALUtils {
public:
    // Letters, digits and "-_.!~*'()" stay; every other UTF-8 byte becomes "%XX".
    static std::optional<std::string> urlEncodeString(const std::optional<std::string>&);
    static std::string urlEncodeString(std::string_view);

    // The first preferred language, lower-cased; "en" without any.
    static std::string systemLanguage();
    static std::string systemLanguageFromLanguages(const std::vector<std::string>&);
    // The current locale's country, lower-cased; nothing when the locale names no region.
    static std::optional<std::string> systemCountry();
    static std::optional<std::string> systemCountryFromLocaleIdentifier(std::string_view);
    // "language-country", or the language alone when the locale has no country.
    static std::string languageAndCountry();

    // Milliseconds since 1970 on the system's clock, truncated.
    static int64_t currentTimeMillis();
    static int64_t timeMillisForSecondsSince1970(double);
    // Seconds since 1970, whole.
    static int64_t currentTimeSeconds();

    // The hit with "&utmqt=" and the time since its "utmht=" appended, or unchanged when it carries
    // no readable build time.
    static std::string addQueueTimeParameter(std::string_view hit, int64_t currentTimeMillis);

    // Splits at "&"; a piece without "=" is a key without value. No decoding.
    static std::map<std::string, std::optional<std::string>> paramsFromQuery(const std::optional<std::string>&);

    // A random number with the top bit cleared (0 to 2147483647), and a full 32-bit one.
    static int32_t random31();
    static uint32_t random32();
    // Replaces the random source; an empty function restores the system's.
    static void setRandomSourceForTesting(std::function<uint32_t()>);

    // The tracker's debug flag: diagnostic log lines are written only while it is set.
    static bool debugEnabled();
    static void setDebugEnabled(bool);
};
