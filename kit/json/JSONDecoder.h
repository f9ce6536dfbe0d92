#pragma once

#include "kit/json/JXValue.h"
#include "ns/Forward.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

inline constexpr const char* JXErrorDomain = "JXErrorDomain";
inline constexpr const char* JXAtIndexKey = "JXAtIndexKey";
inline constexpr const char* JXLineNumberKey = "JXLineNumberKey";

// Parse options of the decoder (they combine).
enum JXParseOptions : uint32_t {
    JXParseOptionStrict = 0,
    // "//" to the end of the line and "/* ... */" wherever whitespace may stand.
    JXParseOptionComments = 1,
    // U+2028, U+2029 and U+0085 count as line breaks and whitespace.
    JXParseOptionUnicodeNewlines = 2,
    // Malformed UTF-8 and illegal \u escapes become U+FFFD instead of failing the parse.
    JXParseOptionLooseUnicode = 4,
    // Text after the top-level value is ignored.
    JXParseOptionPermitTextAfterValidJSON = 8,
    JXParseOptionValidFlags = 15,
};

class JXDecoderState;

// The strict JSON decoder of the feeds: UTF-8 bytes to a tree of JXArray, JXDictionary, strings
// and numbers. The top level must be an array or an object. Only the first error of a parse is
// reported (domain "JXErrorDomain", code -1, the message, "JXAtIndexKey" and "JXLineNumberKey").
// Dictionary keys are shared within a document: equal keys are one string. Documents nested deeper
// than ns::JSONScanner::maximumDepth are refused.
//
// A decoder serves one thread at a time and may parse many documents one after another.
class JSONDecoder {
public:
    static std::unique_ptr<JSONDecoder> decoder();
    // Raises NSInvalidArgumentException "Invalid parse options." for flags above 15.
    static std::unique_ptr<JSONDecoder> decoderWithParseOptions(uint32_t parseOptions);

    JSONDecoder();
    explicit JSONDecoder(uint32_t parseOptions);
    ~JSONDecoder();
    JSONDecoder(const JSONDecoder&) = delete;
    JSONDecoder& operator=(const JSONDecoder&) = delete;

    uint32_t parseOptions() const;

    // Nothing on failure, with the error in `error` when one is given. A null pointer with a
    // non-zero length raises NSInvalidArgumentException "The string argument is NULL.".
    JXObject objectWithUTF8String(const char* bytes, size_t length, ns::Error* error = nullptr);
    JXObject objectWithData(const ns::Data&, ns::Error* error = nullptr);
    // As above, with mutable arrays and dictionaries.
    JXObject mutableObjectWithUTF8String(const char* bytes, size_t length, ns::Error* error = nullptr);
    JXObject mutableObjectWithData(const ns::Data&, ns::Error* error = nullptr);
    // Older names of objectWithUTF8String and objectWithData.
    JXObject parseUTF8String(const char* bytes, size_t length, ns::Error* error = nullptr)
    {
        return objectWithUTF8String(bytes, length, error);
    }
    JXObject parseJSONData(const ns::Data& data, ns::Error* error = nullptr) { return objectWithData(data, error); }

    // Forgets the shared keys of earlier parses.
    void clearCache();

private:
    JXObject parse(const char* bytes, size_t length, bool mutableCollections, ns::Error* error);

    std::unique_ptr<JXDecoderState> m_parseState;
};

// The data and string categories: each call uses a decoder of its own.
JXObject objectFromJSONData(const ns::Data&);
JXObject objectFromJSONDataWithParseOptions(const ns::Data&, uint32_t parseOptions, ns::Error* error = nullptr);
JXObject mutableObjectFromJSONData(const ns::Data&);
JXObject mutableObjectFromJSONDataWithParseOptions(const ns::Data&, uint32_t parseOptions, ns::Error* error = nullptr);
JXObject objectFromJSONString(std::string_view);
JXObject objectFromJSONStringWithParseOptions(std::string_view, uint32_t parseOptions, ns::Error* error = nullptr);
JXObject mutableObjectFromJSONString(std::string_view);
JXObject mutableObjectFromJSONStringWithParseOptions(
    std::string_view, uint32_t parseOptions, ns::Error* error = nullptr);
