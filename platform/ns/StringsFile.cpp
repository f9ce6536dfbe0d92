/*
 * Reads a table of string keys and string values from any of several forms into a Dictionary.
 * Binary property lists are recognised by their first bytes; other data is first decoded to UTF-8
 * text, which is then either an XML property list or the "key" = "value"; syntax read by Parser.
 * UTF16Decoder joins surrogate pairs both for UTF-16 files and for escapes inside quoted strings.
 * The first error ends the reading, and no partial table is returned.
 */
#include "ns/StringsFile.h"

#include "ns/String.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ns {

namespace {

    // Collects UTF-16 code units (from a UTF-16 file or from \U escapes) and pairs surrogates; a lone
    // surrogate becomes U+FFFD.
    class UTF16Decoder {
    public:
        explicit UTF16Decoder(std::string& out)
            : m_out(out)
        {
        }
        // Holds a high surrogate back until the next unit shows whether it is half of a pair.
        // 0xD83D then 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. If no low surrogate
        // follows, U+FFFD is written for the held unit and the new unit is then handled in its own
        // right.
        void put(uint16_t unit)
        {
            if (m_high) {
                if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    appendUtf8(m_out, char32_t(0x10000 + ((uint32_t(m_high) - 0xD800) << 10) + (unit - 0xDC00)));
                    m_high = 0;
                    return;
                }
                appendUtf8(m_out, char32_t(0xFFFD));
                m_high = 0;
            }
            if (unit >= 0xD800 && unit <= 0xDBFF)
                m_high = unit;
            else
                appendUtf8(m_out, char32_t(unit));
        }
        // Call this at the end of the input and before anything else is appended to the same
        // string; otherwise a held surrogate would be lost or come out after later text. With
        // nothing held it does nothing, so repeated calls are harmless.
        void finish()
        {
            if (m_high)
                appendUtf8(m_out, char32_t(0xFFFD));
            m_high = 0;
        }

    private:
        std::string& m_out;
        uint16_t m_high { 0 };
    };

    // The line number is the parser's count from 1; callers that have no position in the text pass
    // 1.
    Error corrupt(size_t line, const std::string& what)
    {
        return Error::withDescription(NSCocoaErrorDomain, NSPropertyListReadCorruptError,
            "The data couldn\xE2\x80\x99t be read because it isn\xE2\x80\x99t in the correct format: " + what
                + " on line " + std::to_string(line) + ".");
    }

    ErrorOr<std::string> decodeText(const Data& data)
    {
        std::string_view bytes = data.view();
        bool bigEndian;
        if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE)
            bigEndian = false;
        else if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFE && uint8_t(bytes[1]) == 0xFF)
            bigEndian = true;
        else {
            // The mark is not part of the table: left in, its bytes would reach the parser as an
            // unexpected character.
            if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
                bytes.remove_prefix(3);
            if (!isValidUtf8(bytes))
                return corrupt(1, "the text is neither UTF-8 nor UTF-16 with a byte-order mark");
            return std::string(bytes);
        }
        if (bytes.size() % 2)
            return corrupt(1, "the UTF-16 text has an odd number of bytes");
        std::string text;
        text.reserve(bytes.size());
        UTF16Decoder decoder(text);
        // Starts at 2 to step over the byte-order mark. The bytes 41 00 give 0x0041 in
        // little-endian order and 0x4100 in big-endian order.
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            uint8_t a = uint8_t(bytes[i]), b = uint8_t(bytes[i + 1]);
            decoder.put(bigEndian ? uint16_t(a << 8 | b) : uint16_t(b << 8 | a));
        }
        decoder.finish();
        return text;
    }

    // Characters a key or value may have without quotes. Since '/' is one of them, "a//b" is a
    // single word: comments are recognised only between tokens. Bytes outside ASCII are not
    // included, so such text needs quotes.
    bool isBareCharacter(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$'
            || c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
    }

// A macro and not a function, because on an unterminated comment it must return from the method
// that uses it.
#define SKIP_SPACE()                                                                                                   \
    do {                                                                                                               \
        if (auto skipped = skipSpaceAndComments(); skipped.isError())                                                  \
            return skipped.error();                                                                                    \
    } while (0)

    // m_position is the next unread byte and m_line the line it is on, so whatever consumes a
    // newline must also count it. Neither is reset, so a Parser serves for one parse.
    class Parser {
    public:
        explicit Parser(std::string_view text)
            : m_text(text)
        {
        }

        // The braces around the table are optional, but once opened they must be closed, with only
        // space and comments after them. Each entry needs its ';', the last one included. An entry
        // with no value, such as "OK";, maps the key to itself.
        ErrorOr<Dictionary> parse()
        {
            Dictionary table;
            SKIP_SPACE();
            bool braced = false;
            if (peek() == '{') {
                braced = true;
                ++m_position;
            }
            for (;;) {
                SKIP_SPACE();
                if (atEnd()) {
                    if (braced)
                        return corrupt(m_line, "missing '}'");
                    break;
                }
                if (braced && peek() == '}') {
                    ++m_position;
                    SKIP_SPACE();
                    if (!atEnd())
                        return corrupt(m_line, "junk after '}'");
                    break;
                }
                std::string key = NS_TRY(parseString());
                SKIP_SPACE();
                if (peek() == ';') {
                    ++m_position;
                    table.set(key, Value(key));
                    continue;
                }
                if (peek() != '=')
                    return corrupt(m_line, "missing '=' after a key");
                ++m_position;
                SKIP_SPACE();
                std::string value = NS_TRY(parseString());
                SKIP_SPACE();
                if (peek() != ';')
                    return corrupt(m_line, "missing ';'");
                ++m_position;
                table.set(std::move(key), Value(std::move(value)));
            }
            return table;
        }

    private:
        bool atEnd() const { return m_position >= m_text.size(); }
        // At the end this gives NUL, which matches no punctuation, so the tests in parse() fail
        // with an error there without a bounds check of their own.
        char peek() const { return atEnd() ? '\0' : m_text[m_position]; }

        ErrorOr<void> skipSpaceAndComments()
        {
            while (!atEnd()) {
                char c = m_text[m_position];
                if (c == '\n') {
                    ++m_line;
                    ++m_position;
                } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                    ++m_position;
                } else if (c == '/' && m_position + 1 < m_text.size() && m_text[m_position + 1] == '/') {
                    // Stops at the newline without consuming it, so that the outer loop counts the
                    // line.
                    while (!atEnd() && m_text[m_position] != '\n')
                        ++m_position;
                } else if (c == '/' && m_position + 1 < m_text.size() && m_text[m_position + 1] == '*') {
                    size_t start = m_line;
                    m_position += 2;
                    for (;;) {
                        if (atEnd())
                            return corrupt(start, "unterminated comment");
                        if (m_text[m_position] == '*' && m_position + 1 < m_text.size()
                            && m_text[m_position + 1] == '/') {
                            m_position += 2;
                            break;
                        }
                        if (m_text[m_position] == '\n')
                            ++m_line;
                        ++m_position;
                    }
                } else {
                    break;
                }
            }
            return {};
        }

        ErrorOr<std::string> parseString()
        {
            char c = peek();
            if (c == '"' || c == '\'')
                return parseQuoted(c);
            if (!isBareCharacter(c))
                return corrupt(m_line, atEnd() ? "unexpected end of the text" : "unexpected character");
            size_t start = m_position;
            while (!atEnd() && isBareCharacter(m_text[m_position]))
                ++m_position;
            return std::string(m_text.substr(start, m_position - start));
        }

        // Only the quote that opened the string closes it; the other kind is ordinary text inside.
        // An unterminated string is reported at the line where it began, not at the end of the
        // text.
        ErrorOr<std::string> parseQuoted(char quote)
        {
            size_t startLine = m_line;
            ++m_position;
            std::string out;
            UTF16Decoder escapes(out);
            for (;;) {
                if (atEnd())
                    return corrupt(startLine, "unterminated string");
                char c = m_text[m_position++];
                if (c == quote)
                    break;
                if (c != '\\') {
                    // A plain character ends any half-finished pair, while two \U escapes in a row
                    // reach the decoder with nothing between them and can combine.
                    escapes.finish();
                    if (c == '\n')
                        ++m_line;
                    out += c;
                    continue;
                }
                if (atEnd())
                    return corrupt(startLine, "unterminated string");
                char e = m_text[m_position++];
                if (e == 'U' || e == 'u') {
                    uint32_t unit = 0;
                    int digits = 0;
                    // Takes one to four digits: \U41 gives "A", and a fifth digit is ordinary
                    // text.
                    while (digits < 4 && !atEnd() && hexDigitValue(m_text[m_position]) >= 0) {
                        unit = unit * 16 + uint32_t(hexDigitValue(m_text[m_position++]));
                        ++digits;
                    }
                    if (!digits)
                        return corrupt(m_line, "\\U without hexadecimal digits");
                    escapes.put(uint16_t(unit));
                    continue;
                }
                escapes.finish();
                if (e >= '0' && e <= '7') {
                    // Up to three octal digits, kept to eight bits and written as a code point,
                    // not a raw byte, so the result stays valid UTF-8. \351 is 3 * 64 + 5 * 8 + 1
                    // = 233, or U+00E9.
                    uint32_t value = uint32_t(e - '0');
                    for (int k = 0; k < 2 && !atEnd() && m_text[m_position] >= '0' && m_text[m_position] <= '7'; ++k)
                        value = value * 8 + uint32_t(m_text[m_position++] - '0');
                    appendUtf8(out, char32_t(value & 0xFF));
                    continue;
                }
                switch (e) {
                case 'a':
                    out += '\a';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'v':
                    out += '\v';
                    break;
                case '\n':
                    ++m_line;
                    out += '\n';
                    break;
                default:
                    // \" \' \\ and any other character stand for themselves.
                    out += e;
                    break;
                }
            }
            escapes.finish();
            return out;
        }

        std::string_view m_text;
        size_t m_position { 0 };
        size_t m_line { 1 };
    };

#undef SKIP_SPACE

    ErrorOr<Dictionary> stringsFromPropertyList(const Data& data)
    {
        Value list = NS_TRY(PropertyListSerialization::propertyListWithData(data));
        if (!list.isDictionary())
            return corrupt(1, "the property list is not a dictionary");
        // One value of another type, such as a number or a nested dictionary, rejects the whole
        // table.
        for (const auto& [key, value] : list.dictionary()) {
            if (!value.isString())
                return corrupt(1, "the value of \"" + key + "\" is not a string");
        }
        return list.dictionary();
    }

} // namespace

ErrorOr<Dictionary> parseStringsFile(const Data& data)
{
    // Tested on the raw bytes, since a binary list is not text and must not go through decodeText.
    if (data.view().starts_with("bplist"))
        return stringsFromPropertyList(data);
    std::string text = NS_TRY(decodeText(data));
    size_t start = text.find_first_not_of(" \t\r\n");
    // Tested after decoding, so XML in UTF-16 is recognised too. Empty or blank text gives npos,
    // which compare() would throw on; it goes to the parser and yields an empty table.
    if (start != std::string::npos && (text.compare(start, 5, "<?xml") == 0 || text.compare(start, 6, "<plist") == 0))
        return stringsFromPropertyList(Data::fromString(text));
    return Parser(text).parse();
}

} // namespace ns
