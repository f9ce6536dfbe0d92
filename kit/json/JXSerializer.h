#pragma once

#include "kit/json/JXValue.h"
#include "ns/Forward.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Serialize options (they combine; other bits are ignored).
enum JXSerializeOptionFlags : uint32_t {
    JXSerializeOptionNone = 0,
    // Line breaks, two spaces of indentation per level, ": " after keys, dictionary keys sorted.
    JXSerializeOptionPretty = 1,
    // Characters outside ASCII as \u escapes (UTF-16 pairs above U+FFFF) instead of raw UTF-8.
    JXSerializeOptionEscapeUnicode = 2,
    // The slash as \/.
    JXSerializeOptionEscapeForwardSlashes = 16,
};

// Encode options: what the result is and what the top-level object must be.
enum JXEncodeOptionType : uint32_t {
    JXEncodeOptionAsData = 1,
    JXEncodeOptionAsString = 2,
    JXEncodeOptionAsTypeMask = 7,
    JXEncodeOptionCollectionObj = 8,
    JXEncodeOptionStringObj = 16,
    JXEncodeOptionStringObjTrimQuotes = 32,
};

// Replaces a value the encoder cannot write (data, a date, another object) by one it can, or
// answers nothing. It is asked once per value; its answer is not passed to it again.
using JXFormatterBlock = std::function<std::optional<ns::Value>(const ns::Value&)>;
using JXFormatterSelector = std::function<std::optional<ns::Value>(ns::Object& delegate, const ns::Value&)>;

// Writes values as JSON text in one pass: strings, numbers (booleans as true and false), null,
// arrays and dictionaries, from platform values or from a decoded tree. Reals are written in the
// shortest form that reads back as the same double, always with a fraction or an exponent so that
// they read back as reals. Text that is not valid UTF-8 is refused.
//
// Failures answer an error in "JXErrorDomain" (code -1, description only).
class JXSerializer {
public:
    // The result is data (JXEncodeOptionAsData) or a string (JXEncodeOptionAsString). A delegate
    // without a selector raises NSInvalidArgumentException.
    static ns::ErrorOr<ns::Value> serializeObject(const ns::Value& object, uint32_t serializeOptions,
        uint32_t encodeOptions, const JXFormatterBlock& block = {}, ns::Object* delegate = nullptr,
        const JXFormatterSelector& selector = {});
    static ns::ErrorOr<ns::Value> serializeObject(
        const JXValue& object, uint32_t serializeOptions, uint32_t encodeOptions);
};

// The serializing categories. A string value is written as a JSON string; any other value must be
// an array or a dictionary.
std::optional<ns::Data> JSONData(const ns::Value&);
std::optional<ns::Data> JSONDataWithOptions(
    const ns::Value& collection, uint32_t serializeOptions, ns::Error* error = nullptr);
std::optional<ns::Data> JSONDataWithOptions(
    const std::string& string, uint32_t serializeOptions, bool includeQuotes, ns::Error* error = nullptr);
std::optional<ns::Data> JSONDataWithOptions(
    const ns::Value& collection, uint32_t serializeOptions, const JXFormatterBlock& block, ns::Error* error = nullptr);
std::optional<ns::Data> JSONDataWithOptions(const ns::Value& collection, uint32_t serializeOptions,
    ns::Object* delegate, const JXFormatterSelector& selector, ns::Error* error = nullptr);
std::optional<std::string> JSONString(const ns::Value&);
std::optional<std::string> JSONStringWithOptions(
    const ns::Value& collection, uint32_t serializeOptions, ns::Error* error = nullptr);
std::optional<std::string> JSONStringWithOptions(
    const std::string& string, uint32_t serializeOptions, bool includeQuotes, ns::Error* error = nullptr);
std::optional<std::string> JSONStringWithOptions(
    const ns::Value& collection, uint32_t serializeOptions, const JXFormatterBlock& block, ns::Error* error = nullptr);
std::optional<std::string> JSONStringWithOptions(const ns::Value& collection, uint32_t serializeOptions,
    ns::Object* delegate, const JXFormatterSelector& selector, ns::Error* error = nullptr);

// The same for decoded trees (their arrays and dictionaries).
std::optional<ns::Data> JSONData(const JXValue&);
std::optional<ns::Data> JSONDataWithOptions(
    const JXValue& collection, uint32_t serializeOptions, ns::Error* error = nullptr);
std::optional<std::string> JSONString(const JXValue&);
std::optional<std::string> JSONStringWithOptions(
    const JXValue& collection, uint32_t serializeOptions, ns::Error* error = nullptr);
