#include "ns/JSONSerialization.h"

#include "ns/HugePages.h"
#include "ns/JSONScanner.h"
#include "ns/MainThreadChecker.h"

#include <algorithm>
#include <string>

namespace ns {

namespace {

    class Reader {
    public:
        Reader(std::string_view text)
            : m_scanner(text.data(), text.size(), 0)
        {
        }

        bool value(Value& out, JSONScanner::Token token, unsigned depth)
        {
            using Token = JSONScanner::Token;
            switch (token) {
            case Token::ArrayBegin:
                return array(out, depth + 1);
            case Token::ObjectBegin:
                return object(out, depth + 1);
            case Token::String:
                out = Value(std::string(m_scanner.string()));
                return true;
            case Token::Number: {
                const auto& n = m_scanner.number();
                switch (n.kind) {
                case JSONScanner::NumberKind::Integer:
                    out = Value(static_cast<long long>(n.integer));
                    break;
                case JSONScanner::NumberKind::Unsigned:
                    out = Value(static_cast<unsigned long long>(n.unsignedInteger));
                    break;
                case JSONScanner::NumberKind::Real:
                    out = Value(n.real);
                    break;
                }
                return true;
            }
            case Token::True:
                out = Value(true);
                return true;
            case Token::False:
                out = Value(false);
                return true;
            case Token::Null:
                out = Value();
                return true;
            case Token::Invalid:
                return scannerFault();
            case Token::ObjectEnd:
            case Token::ArrayEnd:
            case Token::Colon:
            case Token::Comma:
                break;
            }
            return fail("Invalid value");
        }

        bool array(Value& out, unsigned depth)
        {
            if (depth > JSONScanner::maximumDepth)
                return fail("Too many nested arrays or dictionaries");
            Array elements;
            auto token = m_scanner.next();
            if (token != JSONScanner::Token::ArrayEnd) {
                for (;;) {
                    // Read in its place: an element is stored once, not made aside and moved in.
                    if (!value(elements.emplace_back(), token, depth))
                        return false;
                    token = m_scanner.next();
                    if (token == JSONScanner::Token::ArrayEnd)
                        break;
                    if (token != JSONScanner::Token::Comma)
                        return token == JSONScanner::Token::Invalid ? scannerFault() : fail("Badly formed array");
                    // A long array takes its whole block at once, so its elements are not moved again
                    // and again as a doubling block grows.
                    if (elements.size() == kPresizeAfter)
                        reserveLarge(elements, elements.size() + membersAhead());
                    token = m_scanner.next();
                }
            }
            out = Value(std::move(elements));
            return true;
        }

        bool object(Value& out, unsigned depth)
        {
            using Token = JSONScanner::Token;
            if (depth > JSONScanner::maximumDepth)
                return fail("Too many nested arrays or dictionaries");
            // While the object has few keys, each member is looked up as it arrives: a key given
            // again is read straight over its earlier value (first place, last value), so an object
            // that repeats a few keys never holds more than those. Once it has many keys, the rest
            // are collected and the whole is made a dictionary at the end, so that a large object's
            // keys are indexed in one pass instead of one lookup at a time.
            Dictionary members;
            std::vector<Dictionary::Entry> collected;
            bool collecting = false;
            auto token = m_scanner.next();
            if (token != Token::ObjectEnd) {
                for (;;) {
                    if (token != Token::String)
                        return token == Token::Invalid ? scannerFault() : fail("No string key for value in object");
                    Value* member;
                    if (collecting) {
                        member = &collected.emplace_back(std::string(m_scanner.string()), Value()).second;
                    } else {
                        member = members.find(m_scanner.string());
                        if (!member)
                            member = &members.appendUnchecked(std::string(m_scanner.string()), Value());
                    }
                    token = m_scanner.next();
                    if (token != Token::Colon)
                        return token == Token::Invalid ? scannerFault() : fail("No ':' after key in object");
                    if (!value(*member, m_scanner.next(), depth))
                        return false;
                    token = m_scanner.next();
                    if (token == Token::ObjectEnd)
                        break;
                    if (token != Token::Comma)
                        return token == Token::Invalid ? scannerFault() : fail("Badly formed object");
                    if (!collecting && members.size() == kPresizeAfter) {
                        collecting = true;
                        collected = members.takeEntries();
                        reserveLarge(collected, collected.size() + membersAhead());
                    }
                    token = m_scanner.next();
                }
            }
            out = collecting ? Value(Dictionary::fromEntries(std::move(collected))) : Value(std::move(members));
            return true;
        }

        // How many members the object being read still holds past the cursor, which stands after a
        // comma between two of them: a structural pass that only follows strings and nesting. Only a
        // size to reserve (malformed text makes it wrong, never unsafe: it is bounded by the bytes
        // left), so a large object's members go into one block of their size instead of a doubling one.
        // All these passes together read the text at most once more; past that the count falls short.
        size_t membersAhead()
        {
            const char* begin = m_scanner.begin() + m_scanner.index();
            size_t left = m_scanner.length() - m_scanner.index();
            const char* end = begin + std::min(left, m_scanner.length() - m_prescanned);
            size_t members = 1;
            size_t depth = 0;
            const char* p = begin;
            for (; p < end; ++p) {
                char c = *p;
                if (c == '"') {
                    for (++p; p < end && *p != '"'; ++p) {
                        if (*p == '\\')
                            ++p;
                    }
                } else if (c == '{' || c == '[') {
                    ++depth;
                } else if (c == '}' || c == ']') {
                    if (depth == 0)
                        break;
                    --depth;
                } else if (c == ',' && depth == 0) {
                    ++members;
                }
            }
            m_prescanned += size_t(std::min(p, end) - begin);
            return members;
        }

        bool scannerFault()
        {
            using Fault = JSONScanner::Fault;
            switch (m_scanner.fault()) {
            case Fault::EndOfInput:
                return fail("Unexpected end of file");
            case Fault::UnexpectedByte:
                return fail("Invalid value");
            case Fault::UnfinishedNumber:
                return fail("Invalid number");
            case Fault::IntegerBelowMinimum:
            case Fault::IntegerAboveMaximum:
            case Fault::RealOverflow:
                return fail("Number out of range");
            case Fault::ControlCharacter:
                return fail("Unescaped control character");
            case Fault::InvalidEscape:
            case Fault::BadHexDigit:
                return fail("Invalid escape sequence");
            case Fault::MissingLowSurrogate:
            case Fault::IllegalUnicodeEscape:
                return fail("Invalid surrogate pair");
            case Fault::IllegalUTF8:
            case Fault::TruncatedUTF8:
                return fail("Invalid UTF-8 sequence");
            case Fault::UnterminatedString:
                return fail("Unterminated string");
            case Fault::None:
                break;
            }
            return fail("Invalid value");
        }

        bool fail(const char* what)
        {
            if (m_message.empty())
                m_message = std::string(what) + " around line " + std::to_string(m_scanner.line()) + ", character "
                    + std::to_string(m_scanner.index()) + ".";
            return false;
        }

        JSONScanner& scanner() { return m_scanner; }
        const std::string& message() const { return m_message; }

    private:
        // An array or object this large has its remaining members counted ahead.
        static constexpr size_t kPresizeAfter = 4096;

        JSONScanner m_scanner;
        std::string m_message;
        size_t m_prescanned { 0 };
    };

} // namespace

ErrorOr<Value> JSONSerialization::JSONObjectWithData(const Data& data, uint32_t options)
{
    return JSONObjectWithBytes(data.view(), options);
}

ErrorOr<Value> JSONSerialization::JSONObjectWithBytes(std::string_view utf8, uint32_t options)
{
    MainThreadChecker::checkDecode("JSON", utf8.size());
    Reader reader(utf8);
    Value result;
    bool ok = false;
    auto token = reader.scanner().next();
    if (token == JSONScanner::Token::Invalid && reader.scanner().fault() == JSONScanner::Fault::EndOfInput) {
        reader.fail("No value");
    } else if (!(options & FragmentsAllowed) && token != JSONScanner::Token::ArrayBegin
        && token != JSONScanner::Token::ObjectBegin) {
        reader.fail("JSON text did not start with array or object and option to allow fragments not set");
    } else if (reader.value(result, token, 0)) {
        reader.scanner().skipWhitespace();
        ok = reader.scanner().atEnd() || reader.fail("Garbage at end");
    }
    if (ok)
        return result;
    Error error(NSCocoaErrorDomain, NSPropertyListReadCorruptError,
        Dictionary {
            { NSLocalizedDescriptionKey, Value("The data couldn't be read because it isn't in the correct format.") },
            { "NSDebugDescription", Value(reader.message()) },
        });
    return error;
}

} // namespace ns
