#include "kit/json/JSONDecoder.h"

#include "kit/json/JXArray.h"
#include "kit/json/JXDictionary.h"
#include "kit/json/JXDocument.h"
#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/Exception.h"
#include "ns/Format.h"
#include "ns/JSONScanner.h"
#include "ns/Value.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

using Token = ns::JSONScanner::Token;
using Fault = ns::JSONScanner::Fault;

class JXDecoderState {
public:
    explicit JXDecoderState(uint32_t options)
        : options(options)
    {
        clearCache();
    }

    void clearCache() { std::memset(static_cast<void*>(cache), 0, sizeof cache); }

    // A shared dictionary key: its bytes in the document being built, with its hash.
    struct CacheItem {
        const char* bytes;
        uint32_t length;
        uint32_t hash;
    };

    uint32_t options;
    std::vector<JXValue> values;
    std::vector<JXDictionaryEntry> members;
    CacheItem cache[1024];
};

namespace {

constexpr const char* unexpectedTokenMessage
    = "Unexpected token, wanted '{', '}', '[', ']', ',', ':', 'true', 'false', 'null', '\"STRING\"', 'NUMBER'.";

enum Accept : uint8_t {
    AcceptValue = 1, // a value in an array, a key in an object
    AcceptComma = 2,
    AcceptEnd = 4,
};

class Parser {
public:
    Parser(JXDecoderState& state, JXDocument& document, const char* bytes, size_t length, bool mutableCollections)
        : m_state(state)
        , m_document(document)
        , m_scanner(bytes, length, state.options)
        , m_mutable(mutableCollections)
    {
    }

    bool parseDocument(JXValue& result)
    {
        if (m_scanner.length() == 0) {
            record("Reached the end of the buffer.");
            return false;
        }
        bool made = false;
        Token token = m_scanner.next();
        if (token == Token::ArrayBegin)
            made = parseArray(1, result);
        else if (token == Token::ObjectBegin)
            made = parseObject(1, result);
        else if (token == Token::Invalid)
            recordScannerFault();
        else
            record("Expected either '[' or '{'.");
        if (made && !m_scanner.atEnd()) {
            m_scanner.skipWhitespace();
            if (!m_scanner.atEnd() && !(m_state.options & JXParseOptionPermitTextAfterValidJSON)) {
                record(
                    "A valid JSON object was parsed but there were additional non-white-space characters remaining.");
                made = false;
            }
        }
        if (!made) {
            if (m_scanner.atEnd())
                record("Reached the end of the buffer.");
            record("Unable to parse JSON.");
        }
        return made;
    }

    void record(std::string message) { recordAt(std::move(message), m_scanner.index()); }

    void recordAt(std::string message, size_t index)
    {
        if (m_hasError)
            return;
        m_hasError = true;
        m_message = std::move(message);
        m_errorIndex = index;
        m_errorLine = m_scanner.line();
    }

    ns::Error error() const
    {
        return ns::Error(JXErrorDomain, -1,
            ns::Dictionary {
                { ns::NSLocalizedDescriptionKey, ns::Value(m_message) },
                { JXAtIndexKey, ns::Value(static_cast<unsigned long long>(m_errorIndex)) },
                { JXLineNumberKey, ns::Value(static_cast<unsigned long long>(m_errorLine)) },
            });
    }

private:
    static bool isValueToken(Token token)
    {
        return token >= Token::String || token == Token::ArrayBegin || token == Token::ObjectBegin;
    }

    // A value token just read: its atom, or the container it opens.
    bool parseValue(Token token, unsigned depth, JXValue& out)
    {
        switch (token) {
        case Token::String:
            out = m_document.makeString(m_scanner.string());
            return true;
        case Token::Number: {
            // A number must be followed by something: at the end of the input its text might have
            // been cut short.
            if (m_scanner.atEnd()) {
                record("Invalid number.");
                return false;
            }
            const auto& number = m_scanner.number();
            switch (number.kind) {
            case ns::JSONScanner::NumberKind::Integer:
                out = JXValue::integer(number.integer);
                break;
            case ns::JSONScanner::NumberKind::Unsigned:
                out = JXValue::unsignedInteger(number.unsignedInteger);
                break;
            case ns::JSONScanner::NumberKind::Real:
                out = JXValue::real(number.real);
                break;
            }
            return true;
        }
        case Token::True:
        case Token::False:
        case Token::Null:
            if (m_scanner.atEnd()) {
                recordAt(unexpectedTokenMessage, m_scanner.index() - m_scanner.tokenText().size());
                return false;
            }
            out = token == Token::Null ? JXValue() : JXValue::boolean(token == Token::True);
            return true;
        case Token::ArrayBegin:
            return parseArray(depth + 1, out);
        case Token::ObjectBegin:
            return parseObject(depth + 1, out);
        case Token::Invalid:
        case Token::ObjectEnd:
        case Token::ArrayEnd:
        case Token::Colon:
        case Token::Comma:
            break;
        }
        return false;
    }

    bool checkDepth(unsigned depth)
    {
        if (depth <= ns::JSONScanner::maximumDepth)
            return true;
        record(ns::format("The JSON text is nested more than %u levels deep.", ns::JSONScanner::maximumDepth));
        return false;
    }

    bool parseArray(unsigned depth, JXValue& out)
    {
        if (!checkDepth(depth))
            return false;
        auto& values = m_state.values;
        size_t base = values.size();
        uint8_t accept = AcceptValue | AcceptEnd;
        while (!m_scanner.atEnd()) {
            Token token = m_scanner.next();
            if (isValueToken(token)) {
                if (!(accept & AcceptValue)) {
                    record("Unexpected value.");
                    break;
                }
                JXValue element;
                if (!parseValue(token, depth, element))
                    break;
                values.push_back(element);
                accept = AcceptComma | AcceptEnd;
            } else if (token == Token::ArrayEnd) {
                if (!(accept & AcceptEnd)) {
                    record("Unexpected ']'.");
                    break;
                }
                size_t count = values.size() - base;
                if (count > UINT32_MAX)
                    throw std::bad_alloc();
                out = JXValue::array(JXArray::make(m_document, values.data() + base, uint32_t(count), m_mutable));
                values.resize(base);
                return true;
            } else if (token == Token::Comma) {
                if (!(accept & AcceptComma)) {
                    record("Unexpected ','.");
                    break;
                }
                accept = AcceptValue;
            } else if (token == Token::Invalid) {
                recordScannerFault();
                break;
            } else {
                recordExpectation(accept, "a value", "a ']'");
                break;
            }
        }
        values.resize(base);
        return false;
    }

    bool parseObject(unsigned depth, JXValue& out)
    {
        if (!checkDepth(depth))
            return false;
        auto& members = m_state.members;
        size_t base = members.size();
        uint8_t accept = AcceptValue | AcceptEnd;
        while (!m_scanner.atEnd()) {
            Token token = m_scanner.next();
            if (token == Token::String) {
                if (!(accept & AcceptValue)) {
                    record("Unexpected string.");
                    break;
                }
                JXDictionaryEntry member = key(m_scanner.string());
                token = m_scanner.next();
                if (token != Token::Colon) {
                    if (token == Token::Invalid)
                        recordScannerFault();
                    record("Expected ':'.");
                    break;
                }
                token = m_scanner.next();
                if (!isValueToken(token)) {
                    if (token == Token::Invalid)
                        recordScannerFault();
                    else
                        recordExpectation(accept, "a value", "a '}'");
                    break;
                }
                if (!parseValue(token, depth, member.object))
                    break;
                members.push_back(member);
                accept = AcceptComma | AcceptEnd;
            } else if (token == Token::ObjectEnd) {
                if (!(accept & AcceptEnd)) {
                    record("Unexpected '}'.");
                    break;
                }
                size_t count = members.size() - base;
                if (count > UINT32_MAX)
                    throw std::bad_alloc();
                out = JXValue::dictionary(
                    JXDictionary::make(m_document, members.data() + base, uint32_t(count), m_mutable));
                members.resize(base);
                return true;
            } else if (token == Token::Comma) {
                if (!(accept & AcceptComma)) {
                    record("Unexpected ','.");
                    break;
                }
                accept = AcceptValue;
            } else if (token == Token::Invalid) {
                recordScannerFault();
                break;
            } else {
                recordExpectation(accept, "a \"STRING\"", "a '}'");
                break;
            }
        }
        members.resize(base);
        return false;
    }

    // Keys repeat from one element of a feed to the next: equal keys share one copy and one hash.
    JXDictionaryEntry key(std::string_view text)
    {
        uint32_t hash = JXDictionary::hashKey(text);
        if (text.empty())
            return { "", 0, hash, JXValue() };
        auto length = uint32_t(text.size());
        auto* cache = m_state.cache;
        uint32_t slot = hash & 1023;
        int insertion = -1;
        for (uint32_t probe = 0; probe < 4; ++probe) {
            auto& item = cache[slot];
            if (!item.bytes) {
                insertion = int(slot);
                break;
            }
            if (item.hash == hash && item.length == length && std::memcmp(item.bytes, text.data(), length) == 0)
                return { item.bytes, length, hash, JXValue() };
            if (insertion < 0)
                insertion = int(slot);
            slot = (hash + (probe + 1) * (length + 8)) & 1023;
        }
        const char* bytes = m_document.makeString(text).stringBytes();
        cache[insertion] = { bytes, length, hash };
        return { bytes, length, hash, JXValue() };
    }

    void recordExpectation(uint8_t accept, const char* valueText, const char* endText)
    {
        const char* items[3];
        int n = 0;
        if (accept & AcceptValue)
            items[n++] = valueText;
        if (accept & AcceptComma)
            items[n++] = "a comma";
        if (accept & AcceptEnd)
            items[n++] = endText;
        // The token as far as a message needs it.
        std::string_view text = m_scanner.tokenText();
        if (n == 1)
            record(ns::format("Expected %s, not '%.1000s'", items[0], text));
        else if (n == 2)
            record(ns::format("Expected %s or %s, not '%.1000s'", items[0], items[1], text));
        else
            record(ns::format("Expected %s, %s, or %s, not '%.1000s", items[0], items[1], items[2], text));
    }

    void recordScannerFault()
    {
        // A number is quoted by its first characters only, so the message stays short however long
        // the text that was refused.
        static constexpr size_t kQuotedNumberLength = 40;
        std::string number;
        if (m_scanner.fault() >= Fault::UnfinishedNumber && m_scanner.fault() <= Fault::RealOverflow) {
            std::string_view text = m_scanner.tokenText();
            number = text.substr(0, kQuotedNumberLength);
            if (text.size() > kQuotedNumberLength)
                number += "...";
        }
        switch (m_scanner.fault()) {
        case Fault::EndOfInput:
        case Fault::UnexpectedByte:
        case Fault::None:
            record(unexpectedTokenMessage);
            return;
        case Fault::UnfinishedNumber:
            record("Invalid number.");
            return;
        case Fault::IntegerBelowMinimum:
            record(ns::format("The value '%s' exceeded the minimum value that could be represented: %lld.",
                number.c_str(), LLONG_MIN));
            return;
        case Fault::IntegerAboveMaximum:
            record(ns::format("The value '%s' exceeded the maximum value that could be represented: %llu.",
                number.c_str(), ULLONG_MAX));
            return;
        case Fault::RealOverflow:
            record(
                ns::format("The value '%s' could not be represented as a 'double' due to overflow.", number.c_str()));
            return;
        case Fault::ControlCharacter:
            record(ns::format("Invalid character < 0x20 found in string: 0x%2.2x.", m_scanner.faultByte()));
            return;
        case Fault::InvalidEscape:
            record("Invalid escape sequence found in \"\" string.");
            return;
        case Fault::BadHexDigit:
            record(ns::format(
                "Unexpected character found in \\u Unicode escape sequence.  Found '%c', expected [0-9a-fA-F].",
                m_scanner.faultByte()));
            return;
        case Fault::MissingLowSurrogate:
            record("Required a second \\u Unicode escape sequence following a surrogate \\u Unicode escape sequence.");
            return;
        case Fault::IllegalUnicodeEscape:
            record("Illegal \\u Unicode escape sequence.");
            return;
        case Fault::IllegalUTF8:
            record("Illegal UTF8 sequence found in \"\" string.");
            return;
        case Fault::TruncatedUTF8:
            record("End of buffer reached while parsing UTF8 in \"\" string.");
            return;
        case Fault::UnterminatedString:
            record("Invalid string.");
            return;
        }
    }

    JXDecoderState& m_state;
    JXDocument& m_document;
    ns::JSONScanner m_scanner;
    bool m_mutable;
    bool m_hasError { false };
    std::string m_message;
    size_t m_errorIndex { 0 };
    size_t m_errorLine { 0 };
};

} // namespace

std::unique_ptr<JSONDecoder> JSONDecoder::decoder() { return decoderWithParseOptions(JXParseOptionStrict); }

std::unique_ptr<JSONDecoder> JSONDecoder::decoderWithParseOptions(uint32_t parseOptions)
{
    return std::make_unique<JSONDecoder>(parseOptions);
}

JSONDecoder::JSONDecoder()
    : JSONDecoder(JXParseOptionStrict)
{
}

JSONDecoder::JSONDecoder(uint32_t parseOptions)
{
    if (parseOptions > JXParseOptionValidFlags)
        throw ns::Exception(ns::NSInvalidArgumentException, "Invalid parse options.");
    m_parseState = std::make_unique<JXDecoderState>(parseOptions);
}

JSONDecoder::~JSONDecoder() = default;

uint32_t JSONDecoder::parseOptions() const { return m_parseState->options; }

void JSONDecoder::clearCache() { m_parseState->clearCache(); }

JXObject JSONDecoder::parse(const char* bytes, size_t length, bool mutableCollections, ns::Error* error)
{
    if (!m_parseState)
        throw ns::Exception(ns::NSInternalInconsistencyException, "parseState is NULL.");
    if (!bytes && length)
        throw ns::Exception(ns::NSInvalidArgumentException, "The string argument is NULL.");
    if (!bytes)
        bytes = "";
    // The shared keys point into the document being built; a new document starts afresh.
    m_parseState->clearCache();
    auto document = std::make_shared<JXDocument>(length + length / 4);
    Parser parser(*m_parseState, *document, bytes, length, mutableCollections);
    JXValue root;
    bool made = false;
    try {
        made = parser.parseDocument(root);
    } catch (const std::bad_alloc&) {
        parser.record(
            "Internal error: Unable to resize temporary buffer. Handlers/JSONCodec line #" + std::to_string(__LINE__));
        made = false;
    }
    m_parseState->values.clear();
    m_parseState->members.clear();
    if (!made) {
        if (error)
            *error = parser.error();
        return {};
    }
    return JXObject(std::move(document), root);
}

JXObject JSONDecoder::objectWithUTF8String(const char* bytes, size_t length, ns::Error* error)
{
    return parse(bytes, length, false, error);
}

JXObject JSONDecoder::objectWithData(const ns::Data& data, ns::Error* error)
{
    return parse(reinterpret_cast<const char*>(data.bytes()), data.length(), false, error);
}

JXObject JSONDecoder::mutableObjectWithUTF8String(const char* bytes, size_t length, ns::Error* error)
{
    return parse(bytes, length, true, error);
}

JXObject JSONDecoder::mutableObjectWithData(const ns::Data& data, ns::Error* error)
{
    return parse(reinterpret_cast<const char*>(data.bytes()), data.length(), true, error);
}

JXObject objectFromJSONData(const ns::Data& data)
{
    return objectFromJSONDataWithParseOptions(data, JXParseOptionStrict);
}

JXObject objectFromJSONDataWithParseOptions(const ns::Data& data, uint32_t parseOptions, ns::Error* error)
{
    return JSONDecoder(parseOptions).objectWithData(data, error);
}

JXObject mutableObjectFromJSONData(const ns::Data& data)
{
    return mutableObjectFromJSONDataWithParseOptions(data, JXParseOptionStrict);
}

JXObject mutableObjectFromJSONDataWithParseOptions(const ns::Data& data, uint32_t parseOptions, ns::Error* error)
{
    return JSONDecoder(parseOptions).mutableObjectWithData(data, error);
}

JXObject objectFromJSONString(std::string_view text)
{
    return objectFromJSONStringWithParseOptions(text, JXParseOptionStrict);
}

JXObject objectFromJSONStringWithParseOptions(std::string_view text, uint32_t parseOptions, ns::Error* error)
{
    return JSONDecoder(parseOptions).objectWithUTF8String(text.data(), text.size(), error);
}

JXObject mutableObjectFromJSONString(std::string_view text)
{
    return mutableObjectFromJSONStringWithParseOptions(text, JXParseOptionStrict);
}

JXObject mutableObjectFromJSONStringWithParseOptions(std::string_view text, uint32_t parseOptions, ns::Error* error)
{
    return JSONDecoder(parseOptions).mutableObjectWithUTF8String(text.data(), text.size(), error);
}
