// Campaign addresses, queries and call-stack lines are text from outside the analytics code. Each
// reader answers something sensible for any bytes: decoded queries and exception descriptions stay
// within their limits, and encoding then decoding gives the text back.

#include "Analytics/ANDictionaryBuilder.h"
#include "Analytics/ANExceptionHandler.h"
#include "Analytics/ANHitUtil.h"
#include "Analytics/ANStringUtil.h"
#include "ns/String.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    (void)ANStringUtil::decodeParametersFromQuery(text);
    (void)ANStringUtil::decodeParametersFromUrl(text);
    ANDictionaryBuilder builder;
    builder.setCampaignParametersFromUrl(text);
    (void)ANExceptionParser::symbolFromStackFrame(text);
    auto lines = ns::componentsSeparatedByString(text, "\n");
    auto description = ANExceptionParser::exceptionDescription("Name", lines, 150);
    if (ns::utf16Length(description) > 150 || !ns::isValidUtf8(ns::sanitizedUtf8(description)))
        std::abort();
    (void)ANHitUtil::gaHash(text);
    if (ns::isValidUtf8(text)) {
        auto decoded = ANStringUtil::percentDecode(ANStringUtil::percentEncode(text));
        if (!decoded || *decoded != text)
            std::abort();
    }
    return 0;
}
