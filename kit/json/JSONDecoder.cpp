/*
 * Decodes JSON text into a tree of values owned by a JXDocument. Each decoding call ends in
 * JSONDecoder::parse, which lets JXQuickParser try first when it handles the options. A failure
 * there is not reported: Parser reads the text again from the start and either builds the tree or
 * words the first error. Both passes work in the one decoder state, with its element stacks and
 * shared keys, so a decoder cannot run two parses at once. The result shares ownership of its
 * document and outlives the decoder.
 */
#include "kit/json/JSONDecoder.h"

#include "kit/json/JXArray.h"
#include "kit/json/JXDecoderState.h"
#include "kit/json/JXDictionary.h"
#include "kit/json/JXDocument.h"
#include "kit/json/JXQuickParser.h"
#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/Exception.h"
#include "ns/Format.h"
#include "ns/JSONScanner.h"
#include "ns/MainThreadChecker.h"
#include "ns/Value.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

using Token = ns::JSONScanner::Token;
using Fault = ns::JSONScanner::Fault;

namespace {

constexpr const char* unexpectedTokenMessage
    = "Unexpected token, wanted '{', '}', '[', ']', ',', ':', 'true', 'false', 'null', '\"STRING\"', 'NUMBER'.";

// What may come next in a container, as a set of bits. After the opening bracket that is an
// element or the end (1 + 4 = 5), after an element a comma or the end (2 + 4 = 6), and after a
// comma an element alone (1), which is how "[1,]" is refused.
enum Accept : uint8_t {
    AcceptValue = 1, // a value in an array, a key in an object
    AcceptComma = 2,
    AcceptEnd = 4,
};

// A recursive descent over the scanner's tokens that also words the failure. Finished elements
// wait on the stacks of the decoder state until their container closes. An instance reads one
// document once, since neither the scanner nor the recorded error is ever reset.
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
        // The scanner stands just behind the closing bracket here. Whitespace after it is fine,
        // but with strict options "[1] x" fails although the array itself was read.
        if (made && !m_scanner.atEnd()) {
            m_scanner.skipWhitespace();
            if (!m_scanner.atEnd() && !(m_state.options & JXParseOptionPermitTextAfterValidJSON)) {
                record(
                    "A valid JSON object was parsed but there were additional non-white-space characters remaining.");
                made = false;
            }
        }
        // These messages are fallbacks, as recordAt keeps the first one. "[1," runs out between
        // two tokens with nothing recorded and gets the first of them; a fault that was already
        // worded keeps its own text.
        if (!made) {
            if (m_scanner.atEnd())
                record("Reached the end of the buffer.");
            record("Unable to parse JSON.");
        }
        return made;
    }

    void record(std::string message) { recordAt(std::move(message), m_scanner.index()); }

    // The first error wins, so a caller may record a broader message after a precise one without
    // losing it. The line is the scanner's current one even when `index` lies further back.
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
    // Depends on the order of ns::JSONScanner::Token: the tokens from String on must be the
    // strings, numbers and literals. A punctuation token declared after String would be taken for
    // a value.
    static bool isValueToken(Token token)
    {
        return token >= Token::String || token == Token::ArrayBegin || token == Token::ObjectBegin;
    }

    // A value token just read: its atom, or the container it opens. Inline in the container loop,
    // where nearly every value of a document is read.
    [[gnu::always_inline]] bool parseValue(Token token, unsigned depth, JXValue& out)
    {
        switch (token) {
        case Token::String:
            out = m_document.makeString(m_scanner.string());
            return true;
        case Token::Number: {
            // A number must be followed by something: at the end of the input its text might have
            // been cut short.
            if (m_scanner.atEnd()) {
                // No complete document is refused by this, because the top level is a container
                // and its closing bracket must still follow the number.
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
                // The index is moved back to the start of the literal: after "[true" the scanner
                // stands at 5, the token is 4 long, and the error points at 1.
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
        // Both callers test isValueToken first, so the punctuation tokens do not get this far.
        return false;
    }

    // Each open bracket costs a level of recursion through parseValue and parseContainer, so this
    // limit also bounds the call stack a document can use. The outermost container has depth 1, so
    // exactly maximumDepth levels are accepted.
    bool checkDepth(unsigned depth)
    {
        if (depth <= ns::JSONScanner::maximumDepth)
            return true;
        record(ns::format("The JSON text is nested more than %u levels deep.", ns::JSONScanner::maximumDepth));
        return false;
    }

    // An array or an object after its opening bracket, up to and with its closing one. The two
    // differ only in what an element is (a value, or a key, a colon and a value), in the stack
    // their elements wait on and in their words.
    template <Token endToken> bool parseContainer(unsigned depth, JXValue& out)
    {
        constexpr bool isArray = endToken == Token::ArrayEnd;
        if (!checkDepth(depth))
            return false;
        // The two stacks have different element types. With `if constexpr` each instantiation of
        // the lambda returns a reference to its own one.
        auto& stack = [this]() -> auto&
        {
            if constexpr (isArray)
                return m_state.values;
            else
                return m_state.members;
        }
        ();
        // The stack is shared by all open containers of the same kind; each works above its own
        // base and cuts the stack back to it. In [1,[2,3]] the inner array starts at base 1,
        // gathers two values, shrinks the stack to 1 again, and is then pushed by the outer array
        // as its second element.
        size_t base = stack.size();
        uint8_t accept = AcceptValue | AcceptEnd;
        // When the input runs out between tokens the loop ends with nothing recorded, and
        // parseDocument supplies the message.
        while (!m_scanner.atEnd()) {
            Token token = m_scanner.next();
            if (isArray ? isValueToken(token) : token == Token::String) {
                if (!(accept & AcceptValue)) {
                    record(isArray ? "Unexpected value." : "Unexpected string.");
                    break;
                }
                if constexpr (isArray) {
                    // Built in a local and pushed once complete: a reference into the stack could
                    // dangle when a nested container makes the stack grow.
                    JXValue element;
                    if (!parseValue(token, depth, element))
                        break;
                    stack.push_back(element);
                } else {
                    // The key is taken before parseMemberValue moves the scanner on to the colon
                    // and the value.
                    JXDictionaryEntry member = m_state.key(m_document, m_scanner.string());
                    // `accept` still describes the state before the key; parseMemberValue needs it
                    // only to word an error.
                    if (!parseMemberValue(depth, accept, member.object))
                        break;
                    stack.push_back(member);
                }
                accept = AcceptComma | AcceptEnd;
            } else if (token == endToken) {
                if (!(accept & AcceptEnd)) {
                    record(isArray ? "Unexpected ']'." : "Unexpected '}'.");
                    break;
                }
                size_t count = stack.size() - base;
                // Containers are made with a 32-bit count, so a larger one must not reach the
                // casts below. JSONDecoder::parse catches the exception and turns it into a failed
                // parse.
                if (count > UINT32_MAX)
                    throw std::bad_alloc();
                // The address of the elements is taken only now, since nested containers may have
                // moved the stack's storage. The container has to be made before the resize below
                // drops the elements.
                if constexpr (isArray)
                    out = JXValue::array(JXArray::make(m_document, stack.data() + base, uint32_t(count), m_mutable));
                else
                    out = JXValue::dictionary(
                        m_state.makeDictionary(m_document, stack.data() + base, uint32_t(count), m_mutable));
                stack.resize(base);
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
                // A token that fits nowhere in this kind of container ends here, including the
                // wrong closing bracket, as in "[1}", and a key that is not a string, as in "{1".
                recordExpectation(accept, isArray ? "a value" : "a \"STRING\"", isArray ? "a ']'" : "a '}'");
                break;
            }
        }
        // Each failure inside the loop breaks to this line, so an unfinished container leaves
        // nothing above its base. An exception bypasses it, which is why JSONDecoder::parse clears
        // both stacks itself.
        stack.resize(base);
        return false;
    }

    bool parseArray(unsigned depth, JXValue& out) { return parseContainer<Token::ArrayEnd>(depth, out); }
    bool parseObject(unsigned depth, JXValue& out) { return parseContainer<Token::ObjectEnd>(depth, out); }

    // The colon and the value after a key.
    bool parseMemberValue(unsigned depth, uint8_t accept, JXValue& out)
    {
        Token token = m_scanner.next();
        if (token != Token::Colon) {
            if (token == Token::Invalid)
                recordScannerFault();
            // Has no effect when the scanner's fault was recorded just above, because the first
            // message stays.
            record("Expected ':'.");
            return false;
        }
        token = m_scanner.next();
        if (!isValueToken(token)) {
            if (token == Token::Invalid)
                recordScannerFault();
            else
                recordExpectation(accept, "a value", "a '}'");
            return false;
        }
        return parseValue(token, depth, out);
    }

    // Lists what the accept bits allow and quotes the token found instead. For "[1}" the bits are
    // comma and end, which gives: Expected a comma or a ']', not '}'.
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
        // A range test on the order of Fault: the enumerators from UnfinishedNumber to
        // RealOverflow must remain the faults of numbers, or the text of another token would be
        // quoted as one.
        if (m_scanner.fault() >= Fault::UnfinishedNumber && m_scanner.fault() <= Fault::RealOverflow) {
            std::string_view text = m_scanner.tokenText();
            // A refused number of 45 digits is shown as its first 40 followed by "..."; one of 40
            // digits or fewer is shown whole.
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

    // The state and the document are borrowed and must outlive the parser.
    JXDecoderState& m_state;
    JXDocument& m_document;
    ns::JSONScanner m_scanner;
    bool m_mutable;
    // Set by the first recordAt; from then on the message, index and line below no longer change.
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
    // The options are the bits 1, 2, 4 and 8, so their combinations fill 0 to 15 exactly and one
    // comparison finds any unknown bit: the smallest is 16.
    if (parseOptions > JXParseOptionValidFlags)
        throw ns::Exception(ns::NSInvalidArgumentException, "Invalid parse options.");
    m_parseState = std::make_unique<JXDecoderState>(parseOptions);
}

// Defined here because the header only declares JXDecoderState, and destroying the unique_ptr
// needs the complete type.
JSONDecoder::~JSONDecoder() = default;

uint32_t JSONDecoder::parseOptions() const { return m_parseState->options; }

void JSONDecoder::clearCache() { m_parseState->clearCache(); }

// Misuse of the arguments throws, while malformed text and running out of memory during a parse
// give an empty object and fill `error`. `error` is not touched on success, so a caller has to
// test the returned object and not the error.
JXObject JSONDecoder::parse(const char* bytes, size_t length, bool mutableCollections, ns::Error* error)
{
    if (!m_parseState)
        throw ns::Exception(ns::NSInternalInconsistencyException, "parseState is NULL.");
    if (!bytes && length)
        throw ns::Exception(ns::NSInvalidArgumentException, "The string argument is NULL.");
    // Empty input may come with a null pointer. It is parsed as an empty text, which fails with
    // "Reached the end of the buffer." instead of throwing.
    if (!bytes)
        bytes = "";
    // The shared keys point into the document being built; a new document starts afresh.
    m_parseState->clearCache();
    // The document gets the input length plus a quarter as its size, so 1000 bytes of text ask for
    // 1250.
    auto document = std::make_shared<JXDocument>(length + length / 4);
    JXValue root;
    if (JXQuickParser::handlesOptions(m_parseState->options)) {
        bool made = false;
        try {
            made = JXQuickParser::parse(*m_parseState, *document, bytes, length, mutableCollections, root);
        } catch (const std::bad_alloc&) {
            // Not an error yet: the full parser makes its own attempt and reports the shortage if
            // it meets it too.
            made = false;
        }
        // A pass that failed or threw may leave elements on the stacks that refer to a document
        // about to be dropped, so both are emptied on every outcome.
        m_parseState->values.clear();
        m_parseState->members.clear();
        if (made)
            return JXObject(std::move(document), root);
        // The full parser reads the document again: to find its first fault and word it, or to
        // read what the quick one leaves to it (loose Unicode's replacements).
        m_parseState->clearCache();
        // Assigning the new document releases the one of the first attempt, so the shared keys
        // that point into it had to be forgotten before this line. `root` may still hold a value
        // from that attempt, but it is returned only after the full parser has succeeded and
        // written it.
        document = std::make_shared<JXDocument>(length + length / 4);
    }
    Parser parser(*m_parseState, *document, bytes, length, mutableCollections);
    bool made = false;
    try {
        made = parser.parseDocument(root);
    } catch (const std::bad_alloc&) {
        // Kept only when no error came first. The text contains this line's number, so it changes
        // whenever code or comments above it move.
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
    // Should empty data give a null pointer, parse accepts it because the length is 0.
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
    // The checker is told the size before the decoding starts. The string functions below do not
    // go through it.
    ns::MainThreadChecker::checkDecode("JSON", data.length());
    // The decoder is a temporary that goes at the end of this statement; the returned object holds
    // its own share of the document.
    return JSONDecoder(parseOptions).objectWithData(data, error);
}

JXObject mutableObjectFromJSONData(const ns::Data& data)
{
    return mutableObjectFromJSONDataWithParseOptions(data, JXParseOptionStrict);
}

JXObject mutableObjectFromJSONDataWithParseOptions(const ns::Data& data, uint32_t parseOptions, ns::Error* error)
{
    ns::MainThreadChecker::checkDecode("JSON", data.length());
    return JSONDecoder(parseOptions).mutableObjectWithData(data, error);
}

JXObject objectFromJSONString(std::string_view text)
{
    return objectFromJSONStringWithParseOptions(text, JXParseOptionStrict);
}

JXObject objectFromJSONStringWithParseOptions(std::string_view text, uint32_t parseOptions, ns::Error* error)
{
    // A default-constructed view has a null pointer and length 0, so it fails as empty input and
    // does not throw.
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
