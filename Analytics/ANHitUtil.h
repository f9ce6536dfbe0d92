#pragma once

#include "ns/Date.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the version-3 hits say about the device and its locale. The device facts are those of the
// kit's device traits (QVDeviceTraits), the ones the legacy hits carry too.
class ANHitUtil {
public:
    ANHitUtil() = delete;

    static std::string systemLanguageFromLanguages(const std::vector<std::string>&);
    static std::string systemLanguage();
    static std::optional<std::string> systemCountryFromLocale(std::string_view localeIdentifier);
    static std::optional<std::string> systemCountry();
    static std::string systemScreenResolution();
    static std::string systemScreenColorDepth() { return "24-bit"; }
    static std::string userAgentString(std::string_view product, std::string_view version, std::string_view deviceModel,
        std::string_view systemName, std::string_view systemVersion, std::string_view systemLanguage,
        const std::optional<std::string>& systemCountry);
    static std::string userAgentString();
    static int64_t millisecondsElapsed(ns::Date from, ns::Date to);
    // The cookie hash the dispatcher samples by: 1 for an empty text.
    static uint32_t gaHash(std::string_view);
    // A new random UUID, lower-case.
    static std::string generateClientId();
};
