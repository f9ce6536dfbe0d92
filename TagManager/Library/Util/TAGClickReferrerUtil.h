#pragma once

#include "ns/Value.h"

#include <optional>
#include <string>

// The ad-click referrer recorded for each conversion id, in memory and in the Documents file
// "ClickReferrer". Safe to call from several threads.
class TAGClickReferrerUtil {
public:
    // "a=1&b=x%20y" to {a: 1, b: "x y"}; pieces without exactly one "=" are logged and skipped.
    static ns::Dictionary parseComponentsFromQueryParameters(const std::optional<std::string>& query);
    static std::optional<std::string> extractComponent(
        const std::optional<std::string>& component, const std::optional<std::string>& referrer);
    // Stores the referrer under its "conv" component; a referrer without one is ignored.
    static void addClickReferrer(const std::string& referrer);
    static std::optional<std::string> clickReferrerForConversionId(
        const std::string& conversionId, const std::optional<std::string>& component);
    static void clearCache();
};
