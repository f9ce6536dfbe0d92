/*
 * Implements four text macros that encode, hash, join and match text. Each evaluate looks its
 * parameters up by key, turns them into text, flags or numbers through the helpers below and
 * TAGTypes, and wraps the outcome as a value again. Unknown formats, escape names and algorithms,
 * like invalid patterns, are logged and answered with the default value, so one badly configured
 * macro does not stop the evaluation around it. The functions hold no state of their own between
 * calls.
 */
#include "TagManager/Library/TAGExceptions.h"
#include "TagManager/Library/TAGMacros.h"
#include "TagManager/Library/TAGRegexSupport.h"
#include "TagManager/Library/TAGTypes.h"
#include "TagManager/Library/TAGValueEscapeUtil.h"
#include "TagManager/Library/Util/TAGLog.h"
#include "TagManager/Library/Util/TAGStringEncoding.h"
#include "ns/Exception.h"
#include "ns/Format.h"
#include "ns/String.h"
#include "sec/Digest.h"

namespace {

TAGValuePtr valueOf(const std::string& text) { return TAGTypes::objectToValue(ns::Value(text)); }

// The fallback stands in only for an absent parameter; one that is present but empty keeps its own
// text, so an empty format name ends up as an unknown format.
std::string textOr(const TAGParameters& parameters, const char* key, const char* fallback)
{
    auto value = parameters.get(key);
    return value ? TAGTypes::valueToString(value) : std::string(fallback);
}

bool booleanOf(const TAGParameters& parameters, const char* key)
{
    auto value = parameters.get(key);
    return value && TAGTypes::valueToBoolean(value)->boolValue();
}

} // namespace

// MARK: _enc

TAGValuePtr TAGEncode::evaluate(const TAGParameters& parameters)
{
    auto arg0 = parameters.get(arg0Key);
    if (!arg0)
        return TAGTypes::defaultValue();
    std::string text = TAGTypes::valueToString(arg0);
    // Tested before the formats are read, so empty text gives the default value without a log
    // entry even if a format name is unknown.
    if (text.empty())
        return TAGTypes::defaultValue();
    std::string inputFormat = textOr(parameters, inputFormatKey, "text");
    std::string outputFormat = textOr(parameters, outputFormatKey, "base16");
    // One flag serves both directions: the base64 decoders and encoders receive it alike, while
    // text and base16 ignore it.
    bool noPadding = booleanOf(parameters, noPaddingKey);

    ns::Data bytes;
    try {
        if (inputFormat == "text") {
            bytes = ns::Data::fromString(text);
        } else if (inputFormat == "base16") {
            bytes = TAGBase16::decode(text);
        } else if (inputFormat == "base64") {
            bytes = TAGBase64Encoder::decode(text, noPadding).value_or(ns::Data());
        } else if (inputFormat == "base64url") {
            bytes = TAGBase64Encoder::decodeWebSafe(text, noPadding).value_or(ns::Data());
        } else {
            TAGLog::error(ns::format("Encode: unknown input format: %@", inputFormat));
            return TAGTypes::defaultValue();
        }
    } catch (const ns::Exception&) {
        TAGLog::error(ns::format("Encode: invalid input: %@", text));
        return TAGTypes::defaultValue();
    }
    // With the default formats, "Hi" is read as the bytes 0x48 0x69 and comes back as 4869. As
    // base64 it is SGk=, or SGk without padding.
    if (outputFormat == "base16")
        return valueOf(TAGBase16::encode(bytes.span()));
    if (outputFormat == "base64")
        return valueOf(TAGBase64Encoder::encode(bytes.span(), noPadding));
    if (outputFormat == "base64url")
        return valueOf(TAGBase64Encoder::encodeWebSafe(bytes.span(), noPadding));
    TAGLog::error(ns::format("Encode: unknown output format: %@", outputFormat));
    return TAGTypes::defaultValue();
}

// MARK: _hsh

ns::Data TAGHashMacro::hash(const ns::Data& bytes, const std::string& algorithm)
{
    // Names must match exactly, hyphen and case included: "SHA256" or "sha-256" reaches the throw
    // at the end, which evaluate turns into the default value.
    if (algorithm == "MD5")
        return sec::Digest::md5(bytes.span());
    if (algorithm == "SHA-1")
        return sec::Digest::sha1(bytes.span());
    if (algorithm == "SHA-256")
        return sec::Digest::sha256(bytes.span());
    if (algorithm == "SHA-384")
        return sec::Digest::sha384(bytes.span());
    if (algorithm == "SHA-512")
        return sec::Digest::sha512(bytes.span());
    throw ns::Exception(TAGNoSuchAlgorithmException, "Unknown algorithm" + algorithm);
}

TAGValuePtr TAGHashMacro::evaluate(const TAGParameters& parameters)
{
    auto arg0 = parameters.get("arg0");
    // Compares pointers, so this finds the shared default value itself, not another value with
    // equal content.
    if (!arg0 || arg0 == TAGTypes::defaultValue())
        return TAGTypes::defaultValue();
    std::string text = TAGTypes::valueToString(arg0);
    std::string algorithm = textOr(parameters, "algorithm", "MD5");
    std::string inputFormat = textOr(parameters, "input_format", "text");
    ns::Data bytes;
    if (inputFormat == "text") {
        bytes = ns::Data::fromString(text);
    } else if (inputFormat == "base16") {
        // Bad hexadecimal answers the default value like every other failure of this macro,
        // instead of ending the whole evaluation.
        try {
            bytes = TAGBase16::decode(text);
        } catch (const ns::Exception&) {
            TAGLog::error(ns::format("Hash: invalid input: %@", text));
            return TAGTypes::defaultValue();
        }
    } else {
        TAGLog::error("Hash: unknown input format: " + inputFormat);
        return TAGTypes::defaultValue();
    }
    try {
        // The digest is returned as hexadecimal text, two characters a byte, so the 16 bytes of
        // the default MD5 give 32 characters.
        return valueOf(TAGBase16::encode(hash(bytes, algorithm).span()));
    } catch (const ns::Exception&) {
        TAGLog::error("Hash error. Algorithm: " + algorithm);
        return TAGTypes::defaultValue();
    }
}

// MARK: _jn

std::string TAGJoinerMacro::escape(
    const std::string& text, EscapeType type, const std::u32string& charsToBackslashEscape)
{
    switch (type) {
    case EscapeType::None:
        return text;
    case EscapeType::Url:
        return TAGValueEscapeUtil::urlEncode(text);
    case EscapeType::Backslash: {
        std::string out;
        out.reserve(text.size());
        for (size_t offset = 0; offset < text.size();) {
            size_t start = offset;
            // Moves offset past one whole character, so the bytes from start to offset are that
            // character as it was written. Copying them as a unit keeps multi-byte characters
            // intact, with at most one backslash in front.
            char32_t c = ns::decodeUtf8(text, offset);
            if (c == U'\\' || charsToBackslashEscape.find(c) != std::u32string::npos)
                out.push_back('\\');
            out.append(text, start, offset - start);
        }
        return out;
    }
    }
    return text;
}

TAGValuePtr TAGJoinerMacro::evaluate(const TAGParameters& parameters)
{
    std::string itemSeparator = textOr(parameters, "item_separator", "");
    std::string keyValueSeparator = textOr(parameters, "key_value_separator", "=");
    EscapeType type = EscapeType::None;
    std::u32string charsToEscape;
    // Handled before arg0 is looked at, so an unsupported escape name is logged even when there is
    // nothing to join.
    if (auto escapeValue = parameters.get("escape")) {
        std::string name = TAGTypes::valueToString(escapeValue);
        if (name == "url") {
            type = EscapeType::Url;
        } else if (name == "backslash") {
            type = EscapeType::Backslash;
            // Backslashes are always doubled; the separators' own characters get one in front.
            std::string separators = itemSeparator + keyValueSeparator;
            // Collects each separator character once, leaving out the backslash because escape
            // covers it by itself. With separators "," and "=", the text a,b=c becomes a\,b\=c.
            for (size_t offset = 0; offset < separators.size();) {
                char32_t c = ns::decodeUtf8(separators, offset);
                if (c != U'\\' && charsToEscape.find(c) == std::u32string::npos)
                    charsToEscape.push_back(c);
            }
        } else {
            TAGLog::error("Joiner: unsupported escape type");
            return TAGTypes::defaultValue();
        }
    }
    auto arg0 = parameters.get("arg0");
    if (!arg0)
        return TAGTypes::defaultValue();
    // Comes before any text is built, so an oversized value costs no joining; a value of exactly
    // the limit still passes.
    if (arg0->serializedSize() > TAGTypes::kMaxUnfoldedSize)
        return TAGTypes::defaultValue();
    std::string result;
    if (arg0->type == TAGValueType::List) {
        for (size_t i = 0; i < arg0->listItem.size(); ++i) {
            if (i)
                result += itemSeparator;
            result += escape(TAGTypes::valueToString(arg0->listItem[i]), type, charsToEscape);
        }
    } else if (arg0->type == TAGValueType::Map) {
        // Separators go only between entries and are not escaped themselves. With item separator
        // "&" and the default "=", a map of a to 1 and b to 2 gives a=1&b=2.
        for (size_t i = 0; i < arg0->mapKey.size(); ++i) {
            if (i)
                result += itemSeparator;
            result += escape(TAGTypes::valueToString(arg0->mapKey[i]), type, charsToEscape);
            result += keyValueSeparator;
            // There may be fewer values than keys. The missing one is passed on as null, which
            // keeps the index within mapValue while the key and its separator are still written.
            auto element = i < arg0->mapValue.size() ? arg0->mapValue[i] : nullptr;
            result += escape(TAGTypes::valueToString(element), type, charsToEscape);
        }
    } else {
        // Anything but a list or map counts as a single item: it is escaped, but no separator is
        // added.
        result = escape(TAGTypes::valueToString(arg0), type, charsToEscape);
    }
    return valueOf(result);
}

// MARK: _reg

TAGValuePtr TAGRegexGroup::evaluate(const TAGParameters& parameters)
{
    auto arg0 = parameters.get(toMatchKey);
    auto arg1 = parameters.get(regexKey);
    if (!arg0 || !arg1 || arg0 == TAGTypes::defaultValue() || arg1 == TAGTypes::defaultValue())
        return TAGTypes::defaultValue();
    bool ignoreCase = booleanOf(parameters, ignoreCaseKey);
    // Group 1 is used when the parameter is absent.
    int32_t group = 1;
    if (auto groupValue = parameters.get(groupKey)) {
        auto number = TAGTypes::valueToNumber(groupValue);
        // Another pointer comparison: the shared default number marks a value that could not be
        // read as a number.
        if (number == TAGTypes::defaultNumber()) {
            TAGLog::error(ns::format("Invalid group number: %@", TAGTypes::valueToString(groupValue)));
            return TAGTypes::defaultValue();
        }
        group = number->int32Value();
        // Negative numbers end here, so the casts to size_t below never see one.
        if (group < 0)
            return TAGTypes::defaultValue();
    }
    std::string pattern = TAGTypes::valueToString(arg1);
    auto found = TAGRegexFindFirst(pattern, TAGTypes::valueToString(arg0), ignoreCase);
    if (found.status == TAGRegexStatus::InvalidPattern) {
        TAGLog::error(ns::format("Invalid regex pattern: %@", pattern));
        return TAGTypes::defaultValue();
    }
    // The status is tested first, as groups are of use only after a match. With three entries in
    // groups, 2 is the highest number that can give text, and 3 gives the default value.
    if (found.status != TAGRegexStatus::Matched || size_t(group) >= found.match.groups.size())
        return TAGTypes::defaultValue();
    const auto& text = found.match.groups[size_t(group)];
    // A group that took no part in the match has no text.
    return text ? valueOf(*text) : TAGTypes::defaultValue();
}
