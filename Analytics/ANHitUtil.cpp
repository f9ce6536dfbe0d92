/*
 * Supplies the device, locale and identity values that hits carry. The functions without arguments
 * read the current bundle, locale or device traits and, for language, country and user agent, pass
 * them to a variant whose result depends on its arguments. Elapsed time and the hash are plain
 * calculations, and no state is kept between calls.
 */
#include "Analytics/ANHitUtil.h"

#include "Analytics/ANLogger.h"
#include "kit/QVDeviceTraits.h"
#include "ns/Bundle.h"
#include "ns/Format.h"
#include "ns/Locale.h"
#include "ns/String.h"
#include "ns/UUID.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <unicode/ubrk.h>

namespace {
struct BreakIteratorCloser {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};
}

std::string ANHitUtil::systemLanguageFromLanguages(const std::vector<std::string>& languages)
{
    // Only the first preferred language counts: "pt-BR" before "en" gives "pt-br".
    if (languages.empty())
        return "en";
    return ns::lowercaseString(languages.front());
}

std::string ANHitUtil::systemLanguage() { return systemLanguageFromLanguages(ns::Bundle::preferredLanguages()); }

std::optional<std::string> ANHitUtil::systemCountryFromLocale(std::string_view localeIdentifier)
{
    auto country = ns::Locale(localeIdentifier).countryCode();
    if (!country)
        return std::nullopt;
    return ns::lowercaseString(*country);
}

std::optional<std::string> ANHitUtil::systemCountry()
{
    return systemCountryFromLocale(ns::Locale::current().identifier());
}

std::string ANHitUtil::systemScreenResolution()
{
    auto traits = QVDeviceTraits::current();
    return ns::format("%dx%d", int(traits.screenWidth), int(traits.screenHeight));
}

std::string ANHitUtil::userAgentString(std::string_view product, std::string_view version, std::string_view deviceModel,
    std::string_view systemName, std::string_view systemVersion, std::string_view systemLanguage,
    const std::optional<std::string>& systemCountry)
{
    return ns::format("%@/%@ (%@; U; CPU %@ %@ like Mac OS X; %@-%@)", product, version, deviceModel, systemName,
        systemVersion, systemLanguage, systemCountry);
}

std::string ANHitUtil::userAgentString()
{
    auto traits = QVDeviceTraits::current();
    return userAgentString(kANProductName, kANProductVersion, traits.model, traits.systemName, traits.systemVersion,
        systemLanguage(), systemCountry());
}

int64_t ANHitUtil::millisecondsElapsed(ns::Date from, ns::Date to)
{
    double milliseconds = to.timeIntervalSinceDate(from) * 1000.0;
    // Converting a double outside the int64_t range is undefined, so values near the limits are
    // clamped. The negated test also catches NaN, which ends up as 0. In range the fraction is
    // dropped: 1234.5 gives 1234.
    if (!(milliseconds > -9.2e18 && milliseconds < 9.2e18))
        return milliseconds > 0 ? INT64_MAX : (milliseconds < 0 ? INT64_MIN : 0);
    return int64_t(milliseconds);
}

uint32_t ANHitUtil::gaHash(std::string_view text)
{
    if (text.empty())
        return 1;
    std::u16string units = ns::toUtf16(text);
    // The first code unit of every composed character sequence, visited from the last one.
    std::vector<char16_t> leads;
    UErrorCode status = U_ZERO_ERROR;
    // ICU reads the text in place, so `units` must outlive the iterator.
    std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator(
        ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(units.data()), int32_t(units.size()), &status));
    if (U_SUCCESS(status) && iterator) {
        // The last boundary ICU reports is the end of the text, where no character starts; the
        // size test keeps it from being read.
        for (int32_t start = ubrk_first(iterator.get()); start != UBRK_DONE && size_t(start) < units.size();
             start = ubrk_next(iterator.get()))
            leads.push_back(units[size_t(start)]);
    } else {
        // Without an iterator every code unit counts, so combining marks and low surrogates,
        // otherwise passed over, change the hash.
        leads.assign(units.begin(), units.end());
    }
    uint32_t hash = 0;
    for (auto it = leads.rbegin(); it != leads.rend(); ++it) {
        uint32_t c = *it;
        // The mask holds the shifted hash to 28 bits, and the next line folds bits 21 to 27 back
        // into the low seven. For "a" (97) this gives 97 + 1589248 = 1589345, and the fold adds
        // nothing.
        hash = ((hash << 6) & 0xFFFFFFF) + c + (c << 14);
        hash ^= (hash >> 21) & 0x7F;
    }
    return hash;
}

std::string ANHitUtil::generateClientId() { return ns::lowercaseString(ns::UUID().UUIDString()); }
