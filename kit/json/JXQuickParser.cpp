#include "kit/json/JXQuickParser.h"

#include "kit/json/JSONDecoder.h"
#include "kit/json/JXArray.h"
#include "kit/json/JXDecoderState.h"
#include "kit/json/JXDictionary.h"
#include "kit/json/JXDocument.h"
#include "ns/JSONScanner.h"
#include "ns/String.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

class Reader {
public:
    Reader(JXDecoderState& state, JXDocument& document, const char* bytes, size_t length, bool mutableCollections)
        : m_state(state)
        , m_document(document)
        , m_cursor(bytes)
        , m_end(bytes + length)
        , m_mutable(mutableCollections)
    {
    }

    bool parseDocument(JXValue& root)
    {
        skipWhitespace();
        if (m_cursor >= m_end)
            return false;
        char c = *m_cursor++;
        bool made = c == '[' ? parseArray(1, root) : c == '{' ? parseObject(1, root) : false;
        if (!made)
            return false;
        skipWhitespace();
        return m_cursor == m_end || (m_state.options & JXParseOptionPermitTextAfterValidJSON);
    }

private:
    static bool isWhitespace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

    // Compact documents have no whitespace between tokens, and pretty-printed ones a line break and
    // an indentation that one vector compare covers.
    [[gnu::always_inline]] void skipWhitespace()
    {
        if (m_cursor<m_end&& static_cast<unsigned char>(*m_cursor)> ' ')
            return;
        skipWhitespaceRun();
    }

    void skipWhitespaceRun()
    {
        const char* p = m_cursor;
#if defined(__SSE2__)
        const __m128i space = _mm_set1_epi8(' ');
        const __m128i newline = _mm_set1_epi8('\n');
        const __m128i carriageReturn = _mm_set1_epi8('\r');
        const __m128i tab = _mm_set1_epi8('\t');
        while (m_end - p >= 16) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            __m128i white = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, space), _mm_cmpeq_epi8(bytes, newline)),
                _mm_or_si128(_mm_cmpeq_epi8(bytes, carriageReturn), _mm_cmpeq_epi8(bytes, tab)));
            if (unsigned other = ~unsigned(_mm_movemask_epi8(white)) & 0xFFFF) {
                m_cursor = p + __builtin_ctz(other);
                return;
            }
            p += 16;
        }
#endif
        while (p < m_end && isWhitespace(static_cast<unsigned char>(*p)))
            ++p;
        m_cursor = p;
    }

    // The first byte at or after p that ends a plain run of string text: a quote, a backslash, a
    // control character or a byte of a multi-byte sequence. The end when there is none.
    const char* stringRunEnd(const char* p) const
    {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        // As signed bytes, the control characters and the bytes of multi-byte sequences are exactly
        // those below 0x20.
        const __m128i belowSpace = _mm_set1_epi8(0x20);
        while (m_end - p >= 16) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                _mm_cmplt_epi8(bytes, belowSpace));
            if (unsigned found = unsigned(_mm_movemask_epi8(special)))
                return p + __builtin_ctz(found);
            p += 16;
        }
#endif
        while (p < m_end) {
            auto c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
                return p;
            ++p;
        }
        return p;
    }

    // The well-formed multi-byte sequences from p on; the first byte after them, or null when one
    // is malformed.
    const char* skipMultiByte(const char* p) const
    {
        auto* bytes = reinterpret_cast<const unsigned char*>(p);
        auto* end = reinterpret_cast<const unsigned char*>(m_end);
        do {
            int length = ns::JSONScanner::wellFormedUTF8Length(bytes, end);
            if (!length)
                return nullptr;
            bytes += length;
        } while (bytes < end && *bytes >= 0x80);
        return reinterpret_cast<const char*>(bytes);
    }

    // A string after its opening quote, up to and with its closing one. Its text is a view of the
    // input, or of the state's buffer when it had escapes.
    bool scanString(std::string_view& text)
    {
        const char* start = m_cursor;
        const char* p = start;
        for (;;) {
            p = stringRunEnd(p);
            if (p >= m_end)
                return false;
            auto c = static_cast<unsigned char>(*p);
            if (c == '"') {
                text = std::string_view(start, size_t(p - start));
                m_cursor = p + 1;
                return true;
            }
            if (c == '\\')
                return scanEscapedString(start, p, text);
            if (c < 0x80 || !(p = skipMultiByte(p)))
                return false;
        }
    }

    static int32_t hexUnit(const char* p)
    {
        int32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = ns::hexDigitValue(p[i]);
            if (digit < 0)
                return -1;
            value = value * 16 + digit;
        }
        return value;
    }

    // The rest of a string with escapes, from the first backslash at p. Takes only escapes that
    // stand for one character each way (a lone or reversed surrogate is left to the full parser).
    bool scanEscapedString(const char* start, const char* p, std::string_view& text)
    {
        std::string& buffer = m_state.unescaped;
        buffer.assign(start, size_t(p - start));
        for (;;) {
            if (p >= m_end)
                return false;
            auto c = static_cast<unsigned char>(*p);
            if (c == '"') {
                text = buffer;
                m_cursor = p + 1;
                return true;
            }
            if (c == '\\') {
                if (m_end - p < 2)
                    return false;
                char simple;
                switch (p[1]) {
                case '"':
                case '\\':
                case '/':
                    simple = p[1];
                    break;
                case 'b':
                    simple = '\b';
                    break;
                case 'f':
                    simple = '\f';
                    break;
                case 'n':
                    simple = '\n';
                    break;
                case 'r':
                    simple = '\r';
                    break;
                case 't':
                    simple = '\t';
                    break;
                case 'u': {
                    int32_t unit = m_end - p >= 6 ? hexUnit(p + 2) : -1;
                    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF))
                        return false;
                    p += 6;
                    auto codePoint = char32_t(unit);
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        int32_t low = m_end - p >= 6 && p[0] == '\\' && p[1] == 'u' ? hexUnit(p + 2) : -1;
                        if (low < 0xDC00 || low > 0xDFFF)
                            return false;
                        codePoint = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
                        p += 6;
                    }
                    ns::appendUtf8(buffer, codePoint);
                    continue;
                }
                default:
                    return false;
                }
                buffer.push_back(simple);
                p += 2;
                continue;
            }
            if (c >= 0x80) {
                const char* after = skipMultiByte(p);
                if (!after)
                    return false;
                buffer.append(p, size_t(after - p));
                p = after;
                continue;
            }
            if (c < 0x20)
                return false;
            const char* run = stringRunEnd(p);
            buffer.append(p, size_t(run - p));
            p = run;
        }
    }

    // Other numbers are read by the platform's scanner, which the full parser uses too, so that
    // both readers convert them alike.
    bool scanNumber(JXValue& out)
    {
        // Short integers, the commonest numbers of a feed, are settled here: up to 18 digits
        // without a leading zero, followed by neither a fraction nor an exponent. (-0 is a real.)
        const char* p = m_cursor + (*m_cursor == '-');
        const char* digits = p;
        uint64_t magnitude = 0;
        const char* limit = m_end - digits > 18 ? digits + 18 : m_end;
        while (p < limit && unsigned(*p - '0') < 10)
            magnitude = magnitude * 10 + unsigned(*p++ - '0');
        if (p < m_end && p > digits && (*digits != '0' || p == digits + 1) && *p != '.' && (*p | 0x20) != 'e'
            && unsigned(*p - '0') >= 10 && (magnitude || digits == m_cursor)) {
            out = JXValue::integer(digits == m_cursor ? int64_t(magnitude) : -int64_t(magnitude));
            m_cursor = p;
            return true;
        }
        ns::JSONScanner scanner(m_cursor, size_t(m_end - m_cursor), 0);
        // A number must be followed by something: at the end of the input its text might have been
        // cut short.
        if (scanner.next() != ns::JSONScanner::Token::Number || scanner.atEnd())
            return false;
        m_cursor += scanner.index();
        const auto& number = scanner.number();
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

    bool scanLiteral(const char* text, size_t length)
    {
        if (size_t(m_end - m_cursor) <= length || std::memcmp(m_cursor, text, length) != 0)
            return false;
        m_cursor += length;
        return true;
    }

    // The stacks grow by doubling and are written in place, as their elements are plain values.
    template <typename Element>
    [[gnu::always_inline]] static void push(std::vector<Element>& stack, size_t& top, const Element& element)
    {
        if (top == stack.size())
            stack.resize(top < 64 ? 64 : 2 * top);
        stack[top++] = element;
    }

    // The value that starts at the cursor (which stands before the end).
    [[gnu::always_inline]] bool parseValue(unsigned depth, JXValue& out)
    {
        switch (*m_cursor) {
        case '"': {
            ++m_cursor;
            std::string_view text;
            if (!scanString(text))
                return false;
            out = m_document.makeString(text);
            return true;
        }
        case '{':
            ++m_cursor;
            return parseObject(depth + 1, out);
        case '[':
            ++m_cursor;
            return parseArray(depth + 1, out);
        case 't':
            out = JXValue::boolean(true);
            return scanLiteral("true", 4);
        case 'f':
            out = JXValue::boolean(false);
            return scanLiteral("false", 5);
        case 'n':
            out = JXValue();
            return scanLiteral("null", 4);
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            return scanNumber(out);
        default:
            return false;
        }
    }

    // After an element: whether a comma (true, with the whitespace after it skipped) or the closing
    // bracket (true, with `closed` set) follows.
    [[gnu::always_inline]] bool afterElement(char closing, bool& closed)
    {
        skipWhitespace();
        if (m_cursor >= m_end)
            return false;
        char c = *m_cursor++;
        if (c == ',') {
            skipWhitespace();
            return m_cursor < m_end;
        }
        closed = true;
        return c == closing;
    }

    bool parseArray(unsigned depth, JXValue& out)
    {
        if (depth > ns::JSONScanner::maximumDepth)
            return false;
        auto& stack = m_state.values;
        size_t base = m_valueCount;
        skipWhitespace();
        if (m_cursor >= m_end)
            return false;
        bool closed = *m_cursor == ']';
        if (closed)
            ++m_cursor;
        while (!closed) {
            JXValue element;
            if (!parseValue(depth, element))
                return false;
            push(stack, m_valueCount, element);
            if (!afterElement(']', closed))
                return false;
        }
        size_t count = m_valueCount - base;
        if (count > UINT32_MAX)
            throw std::bad_alloc();
        out = JXValue::array(JXArray::make(m_document, stack.data() + base, uint32_t(count), m_mutable));
        m_valueCount = base;
        return true;
    }

    bool parseObject(unsigned depth, JXValue& out)
    {
        if (depth > ns::JSONScanner::maximumDepth)
            return false;
        auto& stack = m_state.members;
        size_t base = m_memberCount;
        skipWhitespace();
        if (m_cursor >= m_end)
            return false;
        bool closed = *m_cursor == '}';
        if (closed)
            ++m_cursor;
        while (!closed) {
            if (*m_cursor != '"')
                return false;
            ++m_cursor;
            std::string_view text;
            if (!scanString(text))
                return false;
            JXDictionaryEntry member = m_state.key(m_document, text);
            skipWhitespace();
            if (m_cursor >= m_end || *m_cursor != ':')
                return false;
            ++m_cursor;
            skipWhitespace();
            if (m_cursor >= m_end || !parseValue(depth, member.object))
                return false;
            push(stack, m_memberCount, member);
            if (!afterElement('}', closed))
                return false;
        }
        size_t count = m_memberCount - base;
        if (count > UINT32_MAX)
            throw std::bad_alloc();
        out = JXValue::dictionary(JXDictionary::make(m_document, stack.data() + base, uint32_t(count), m_mutable));
        m_memberCount = base;
        return true;
    }

    JXDecoderState& m_state;
    JXDocument& m_document;
    const char* m_cursor;
    const char* m_end;
    bool m_mutable;
    // How much of each stack of the state holds elements of open containers.
    size_t m_valueCount { 0 };
    size_t m_memberCount { 0 };
};

} // namespace

bool JXQuickParser::parse(JXDecoderState& state, JXDocument& document, const char* bytes, size_t length,
    bool mutableCollections, JXValue& root)
{
    return Reader(state, document, bytes, length, mutableCollections).parseDocument(root);
}

bool JXQuickParser::handlesOptions(unsigned parseOptions)
{
    return !(parseOptions & (JXParseOptionComments | JXParseOptionUnicodeNewlines));
}
