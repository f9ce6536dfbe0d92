/*
 * Evaluates the built-in macros, turning facts about the application, device, clock, data layer
 * and current event, or the call's own parameters, into tag values. The usual path is to read the
 * source, convert the result through TAGTypes::objectToValue() and fall back to
 * TAGTypes::defaultValue() when the source has nothing. Device facts come from
 * TAGEnvironment::current(), so an override set there reaches these macros too.
 */
#include "TagManager/Library/TAGMacros.h"

#include "TagManager/Library/TAGDataLayer.h"
#include "TagManager/Library/TAGTypes.h"
#include "TagManager/Library/Util/TAGClickReferrerUtil.h"
#include "TagManager/Library/Util/TAGLog.h"
#include "ns/Bundle.h"
#include "ns/Clock.h"
#include "ns/Format.h"
#include "ns/String.h"

#include <cmath>

namespace {

// 11323 days of 86400 seconds; added to the clock's reading to get Unix time.
constexpr double kSecondsFrom1970To2001 = 978307200.0;

TAGValuePtr valueOf(const std::string& text) { return TAGTypes::objectToValue(ns::Value(text)); }

TAGValuePtr valueOfInfoString(const ns::Value& value)
{
    if (value.isNull())
        return TAGTypes::objectToValue(std::nullopt);
    return TAGTypes::objectToValue(value);
}

// A plain cast of an out-of-range double to int64_t is undefined behaviour, so the conversion is
// left to TAGTypedNumber.
int64_t saturatedInt64(double value) { return TAGTypedNumber(false, 0, value).int64Value(); }

// Turns the empty text that stands for a missing id into the default value, so that both macros
// below report it alike.
TAGValuePtr advertiserId()
{
    auto id = TAGAdIdAccess::retrieveId();
    return id.empty() ? TAGTypes::defaultValue() : valueOf(id);
}

} // namespace

TAGValuePtr TAGAdvertiserId::evaluate(const TAGParameters&) { return advertiserId(); }

TAGValuePtr TAGMobileAdUniqueIdMacro::evaluate(const TAGParameters&) { return advertiserId(); }

// Without a provider the flag reads false, so this macro reports false rather than the default
// value.
TAGValuePtr TAGAdvertisingTrackingEnabledMacro::evaluate(const TAGParameters&)
{
    return TAGTypes::objectToValue(ns::Value(TAGBoolean::booleanWithBool(TAGAdIdAccess::retrieveTrackingFlag())));
}

TAGValuePtr TAGAppId::evaluate(const TAGParameters&) { return valueOf(ns::Bundle::mainBundle()->bundleIdentifier()); }

TAGValuePtr TAGAppName::evaluate(const TAGParameters&)
{
    auto bundle = ns::Bundle::mainBundle();
    // The order is the preference: the identifier is used only when the name is not a string or is
    // empty.
    for (const char* key : { "CFBundleName", "CFBundleIdentifier" }) {
        const auto& name = bundle->objectForInfoDictionaryKey(key);
        if (name.isString() && !name.string().empty())
            return valueOf(name.string());
    }
    TAGLog::error("Application name cannot be retrieved.");
    return TAGTypes::defaultValue();
}

TAGValuePtr TAGAppVersion::evaluate(const TAGParameters&)
{
    return valueOfInfoString(ns::Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleShortVersionString"));
}

TAGValuePtr TAGDeviceName::evaluate(const TAGParameters&) { return valueOf(TAGEnvironment::current().deviceModel); }

TAGValuePtr TAGOsVersion::evaluate(const TAGParameters&) { return valueOf(TAGEnvironment::current().systemVersion); }

TAGValuePtr TAGSdkVersion::evaluate(const TAGParameters&) { return valueOf(TAGEnvironment::current().systemVersion); }

TAGValuePtr TAGTmVersionMacro::evaluate(const TAGParameters&) { return valueOf(TAGLibraryVersion); }

TAGValuePtr TAGPlatform::evaluate(const TAGParameters&) { return valueOf("iOS"); }

TAGValuePtr TAGRuntimeVersion::evaluate(const TAGParameters&)
{
    return TAGTypes::objectToValue(ns::Value(TAGRuntimeVersionNumber));
}

// Only the most preferred language counts, in lower case: "en-US" becomes "en-us".
TAGValuePtr TAGLanguage::evaluate(const TAGParameters&)
{
    auto languages = ns::Bundle::preferredLanguages();
    if (languages.empty())
        return TAGTypes::defaultValue();
    return valueOf(ns::lowercaseString(languages.front()));
}

TAGValuePtr TAGResolution::evaluate(const TAGParameters&)
{
    auto environment = TAGEnvironment::current();
    int width = 0;
    int height = 0;
    if (environment.hasMainScreen) {
        // Points times scale can be fractional and is rounded up: 414 x 736 at scale 2.6 is 1076.4
        // x 1913.6 and gives "1077x1914".
        width = int(std::ceil(environment.screenWidth * environment.screenScale));
        height = int(std::ceil(environment.screenHeight * environment.screenScale));
    }
    return valueOf(ns::format("%dx%d", width, height));
}

// Answers milliseconds since 1970: a clock reading of 10.5 gives 978307210500.
TAGValuePtr TAGTime::evaluate(const TAGParameters&)
{
    double seconds = ns::Clock::current().now() + kSecondsFrom1970To2001;
    return TAGTypes::objectToValue(ns::Value(TAGTypedNumber::numberWithInt64(saturatedInt64(seconds * 1000.0))));
}

// Draws an integer from the range set by "min" and "max". The two bounds are taken together or not
// at all: if one is missing or not a number, or min exceeds max, both keep their defaults. A NaN
// bound fails the comparison and has the same effect.
TAGValuePtr TAGRandom::evaluate(const TAGParameters& parameters)
{
    double min = 0.0;
    double max = 2147483647.0;
    auto minValue = parameters.get("min");
    auto maxValue = parameters.get("max");
    if (minValue && maxValue && minValue != TAGTypes::defaultValue() && maxValue != TAGTypes::defaultValue()) {
        auto low = TAGTypes::valueToNumber(minValue);
        auto high = TAGTypes::valueToNumber(maxValue);
        if (low != TAGTypes::defaultNumber() && high != TAGTypes::defaultNumber()
            && low->doubleValue() <= high->doubleValue()) {
            min = low->doubleValue();
            max = high->doubleValue();
        }
    }
    auto environment = TAGEnvironment::current();
    double span = max - min;
    double rounded = std::round(span);
    int64_t result;
    // A span that fits 32 bits needs a single draw. With min 10 and max 20, n is 10, the draw is 0
    // to 9 and the result 10 to 19. When n is 0 or 1 there is nothing to choose, and the offset is
    // 0 without a draw.
    if (std::isfinite(rounded) && rounded < 4294967296.0) {
        auto n = uint64_t(rounded);
        uint32_t r = n > 1 ? environment.uniform(uint32_t(n)) : 0;
        result = saturatedInt64(min + double(r));
    } else {
        // For wider spans two draws form the high and low halves of a 64-bit number, which is
        // scaled by 2^-64 to a fraction below 1. With min 0, max 8589934592, a = 0x80000000 and b
        // = 0, the fraction is 0.5 and the result 4294967296.
        uint64_t a = environment.uniform(0xFFFFFFFFu);
        uint64_t b = environment.uniform(0xFFFFFFFFu);
        double fraction = double((a << 32) | b) * std::ldexp(1.0, -64);
        result = saturatedInt64(min + std::round(span * fraction));
    }
    return TAGTypes::objectToValue(ns::Value(result));
}

TAGValuePtr TAGAdClickReferrer::evaluate(const TAGParameters& parameters)
{
    auto conversionId = parameters.get(conversionIdKey);
    if (!conversionId)
        return TAGTypes::defaultValue();
    // Stays nullopt when the parameter is absent, so the lookup can tell a missing component from
    // one that was given.
    std::optional<std::string> component;
    if (auto componentValue = parameters.get(componentKey))
        component = TAGTypes::valueToString(componentValue);
    auto referrer
        = TAGClickReferrerUtil::clickReferrerForConversionId(TAGTypes::valueToString(conversionId), component);
    return referrer ? valueOf(*referrer) : TAGTypes::defaultValue();
}

// Hands back the parameter's own value object without conversion; the fallback keeps the promise
// that evaluate() never answers null.
TAGValuePtr TAGConstantMacro::evaluate(const TAGParameters& parameters)
{
    auto value = parameters.get(valueKey);
    return value ? value : TAGTypes::defaultValue();
}

// The data layer wins over the call's default parameter, which wins over the general default. A
// missing data layer is treated like a path that was not found. A found value of false or 0 still
// wins, because only the presence of a value is tested.
TAGValuePtr TAGDataLayerMacro::evaluate(const TAGParameters& parameters)
{
    auto path = TAGTypes::valueToString(parameters.get(nameKey));
    if (auto found = m_dataLayer ? m_dataLayer->get(path) : std::nullopt)
        return TAGTypes::objectToValue(found);
    if (auto fallback = parameters.get(defaultValueKey))
        return fallback;
    return TAGTypes::defaultValue();
}

TAGValuePtr TAGEventMacro::evaluate(const TAGParameters&)
{
    // The runtime is held weakly, so the macro does not keep it alive; once it is gone, the answer
    // is the same as with no current event.
    auto runtime = m_runtime.lock();
    auto name = runtime ? runtime->currentEventName() : std::nullopt;
    return name ? valueOf(*name) : TAGTypes::defaultValue();
}
