/*
 * Applies a list of escapings to a computed string, and percent-encodes and decodes text. Each
 * escaping works on the previous one's output, so asking for the URI escaping twice turns a space
 * into "%20" and then "%2520". One that can't be applied is logged and passes its input through
 * unchanged.
 */
#include "TagManager/Library/TAGValueEscapeUtil.h"

#include "TagManager/Library/Util/TAGLog.h"
#include "ns/Format.h"
#include "ns/PercentEscape.h"

TAGValueAndStatic TAGValueEscapeUtil::applyEscapings(
    const std::vector<int32_t>& escapings, const TAGValueAndStatic& pair)
{
    TAGValueAndStatic result = pair;
    for (int32_t escaping : escapings)
        result = applyEscaping(escaping, result);
    return result;
}

TAGValueAndStatic TAGValueEscapeUtil::applyEscaping(int32_t escaping, const TAGValueAndStatic& pair)
{
    if (!isValidStringType(pair.value)) {
        TAGLog::error("Escaping can only be applied to strings.");
        return pair;
    }
    if (escaping == TAGValueEscapeUri)
        return escapeUri(pair);
    TAGLog::error(ns::format("Unsupported Value Escaping: %d", escaping));
    return pair;
}

// Reads the text through pair.value unchecked, so isValidStringType must have held first. Encoding
// depends on the text alone, so the result is as static as its input.
TAGValueAndStatic TAGValueEscapeUtil::escapeUri(const TAGValueAndStatic& pair)
{
    return { TAGTypes::objectToValue(ns::Value(urlEncode(pair.value->string))), pair.isStatic, false };
}

bool TAGValueEscapeUtil::isValidStringType(const TAGValuePtr& value)
{
    return value && value->hasType && value->type == TAGValueType::String && value->hasString;
}

std::string TAGValueEscapeUtil::urlEncode(std::string_view text)
{
    return ns::stringByAddingPercentEscapes(text, ns::URLUnreservedCharacters);
}

std::optional<std::string> TAGValueEscapeUtil::urlDecode(std::string_view text)
{
    return ns::stringByRemovingPercentEscapes(text);
}
