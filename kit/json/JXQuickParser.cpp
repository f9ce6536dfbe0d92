#include "kit/json/JXQuickParser.h"

#include "kit/json/JSONDecoder.h"
#include "kit/json/JXArray.h"
#include "kit/json/JXDecoderState.h"
#include "kit/json/JXDictionary.h"
#include "kit/json/JXDocument.h"
#include "ns/JSONScanner.h"
#include "ns/String.h"

#include <bit>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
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
        if (c != '[' && c != '{')
            return false;
        root = c == '[' ? parseArray(1, JXDecoderState::topLevel) : parseObject(1, JXDecoderState::topLevel);
        if (m_failed)
            return false;
        skipWhitespace();
        return m_cursor == m_end || (m_state.options & JXParseOptionPermitTextAfterValidJSON);
    }

private:
    static bool isWhitespace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

    // Compact documents have no whitespace between tokens, and pretty-printed ones a line break and
    // an indentation that one or two vector compares cover.
    [[gnu::always_inline]] void skipWhitespace()
    {
        if (m_cursor >= m_end)
            return;
        if (auto first = static_cast<unsigned char>(*m_cursor); first > ' ')
            return;
#if defined(__SSE2__)
        // Indentations of nested members run past sixteen bytes: two compares settle most of them.
        if (m_end - m_cursor >= 32) {
            if (unsigned other = notWhitespace(m_cursor)) {
                m_cursor += __builtin_ctz(other);
                return;
            }
            if (unsigned other = notWhitespace(m_cursor + 16)) {
                m_cursor += 16 + __builtin_ctz(other);
                return;
            }
            m_cursor += 32;
        }
#endif
        skipWhitespaceRun();
    }

#if defined(__SSE2__)
    // A bit for each of the sixteen bytes from p on that is not whitespace.
    [[gnu::always_inline]] static unsigned notWhitespace(const char* p)
    {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i white = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))),
            _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t'))));
        return ~unsigned(_mm_movemask_epi8(white)) & 0xFFFF;
    }
#endif

    // The whitespace between a key's colon and its value: in pretty-printed documents one space,
    // taken at a known distance so that reading the value need not wait for the vector compare.
    [[gnu::always_inline]] void skipWhitespaceAfterColon()
    {
        if (m_end - m_cursor >= 2 && m_cursor[0] == ' ' && static_cast<unsigned char>(m_cursor[1]) > ' ') {
            ++m_cursor;
            return;
        }
        skipWhitespace();
    }

    // The whitespace after a comma. The elements of one container are laid out alike, so the run
    // is most often as long as it was after the container's last comma (`expected`, kept by the
    // caller): when the bytes bear that out, the cursor moves by the expected length, which is
    // known before the bytes are compared.
    [[gnu::always_inline]] void skipWhitespaceAfterComma(unsigned& expected)
    {
        // Compact documents have none.
        if (m_cursor<m_end&& static_cast<unsigned char>(*m_cursor)> ' ') {
            expected = 0;
            return;
        }
#if defined(__SSE2__)
        if (m_end - m_cursor >= 16) {
            unsigned other = notWhitespace(m_cursor);
            if (expected < 16 && (other & ((2u << expected) - 1)) == (1u << expected)) {
                m_cursor += expected;
                return;
            }
            if (other) {
                expected = unsigned(__builtin_ctz(other));
                m_cursor += expected;
                return;
            }
        }
#endif
        const char* start = m_cursor;
        skipWhitespace();
        expected = unsigned(m_cursor - start);
    }

    [[gnu::noinline]] void skipWhitespaceRun()
    {
        const char* p = m_cursor;
#if defined(__SSE2__)
        while (m_end - p >= 16) {
            if (unsigned other = notWhitespace(p)) {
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

    // The first byte at or after p that ends the text of a string: a quote, a backslash or a
    // control character; the end when there is none, and null when a multi-byte sequence before it
    // is malformed. p stands at the start of a character.
    const char* textRunEnd(const char* p) const
    {
#if defined(__SSE2__)
        while (m_end - p >= 16) {
            bool stopped = false;
            int settled = m_end - p >= 32 ? textChunk<2>(p, stopped) : textChunk<1>(p, stopped);
            if (settled < 0)
                return nullptr;
            p += settled;
            if (stopped)
                return p;
        }
#endif
        auto* end = reinterpret_cast<const unsigned char*>(m_end);
        for (auto* q = reinterpret_cast<const unsigned char*>(p); q < end;) {
            unsigned char c = *q;
            if (c == '"' || c == '\\' || c < 0x20)
                return reinterpret_cast<const char*>(q);
            if (c < 0x80) {
                ++q;
                continue;
            }
            int length = ns::JSONScanner::wellFormedUTF8Length(q, end);
            if (!length)
                return nullptr;
            q += length;
        }
        return m_end;
    }

#if defined(__SSE2__)
    // The text of a string in 16 × `vectors` bytes from p, which starts a character. The number of
    // bytes before the first quote, backslash or control character (setting `stopped`); or, when
    // there is none, of all of them but a multi-byte sequence that runs on past them; -1 when a
    // sequence before the first special byte is malformed.
    // Multi-byte sequences are checked all at once: the continuation bytes each lead byte announces
    // must be exactly those there are, and the second bytes after E0, ED, F0 and F4 within their
    // narrower ranges, as ns::JSONScanner::wellFormedUTF8Length() has them.
    template <int vectors> [[gnu::always_inline]] static int textChunk(const char* p, bool& stopped)
    {
        constexpr int width = 16 * vectors;
        __m128i bytes[vectors];
        for (int i = 0; i < vectors; ++i)
            bytes[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        auto bits = [&](auto compare) {
            uint64_t mask = 0;
            for (int i = 0; i < vectors; ++i)
                mask |= uint64_t(unsigned(_mm_movemask_epi8(compare(bytes[i])))) << (16 * i);
            return mask;
        };
        auto below
            = [&](int byte) { return bits([&](__m128i v) { return _mm_cmplt_epi8(v, _mm_set1_epi8(char(byte))); }); };
        auto above
            = [&](int byte) { return bits([&](__m128i v) { return _mm_cmpgt_epi8(v, _mm_set1_epi8(char(byte))); }); };
        auto equal
            = [&](int byte) { return bits([&](__m128i v) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(char(byte))); }); };
        uint64_t high = bits([](__m128i v) { return v; });
        // As signed bytes, the control characters and the bytes at or above 0x80 are exactly those
        // below 0x20.
        uint64_t special = bits([](__m128i v) {
            return _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
        }) & ~high;
        stopped = special != 0;
        if (!high)
            return special ? __builtin_ctzll(special) : width;
        uint64_t continuation = below(0xC0);
        uint64_t leads2 = above(0xC1) & high;
        uint64_t leads3 = above(0xDF) & high;
        uint64_t leads4 = above(0xEF) & high;
        // A sequence that runs on past the chunk is read again with the next one.
        constexpr uint64_t last = uint64_t(1) << (width - 1);
        uint64_t runsOn = (leads2 & last) | (leads3 & (3 * (last >> 1))) | (leads4 & (7 * (last >> 2)));
        int count = special ? __builtin_ctzll(special) : runsOn ? __builtin_ctzll(runsOn) : width;
        uint64_t counted = (uint64_t(1) << count) - 1;
        uint64_t malformed = high & ~continuation & ~leads2; // C0 and C1
        leads2 &= counted;
        leads3 &= counted;
        leads4 &= counted;
        uint64_t announced = (leads2 << 1) | (leads3 << 2) | (leads4 << 3);
        malformed |= announced ^ (continuation & counted);
        // The leads whose second byte has a narrower range are rare in most text.
        if (uint64_t narrow = (equal(0xE0) | equal(0xED) | leads4) & counted) {
            uint64_t below90 = below(0x90);
            uint64_t belowA0 = below(0xA0);
            malformed |= above(0xF4) & high;
            malformed |= ((equal(0xE0) & narrow) << 1) & belowA0;
            malformed |= ((equal(0xED) & narrow) << 1) & continuation & ~belowA0;
            malformed |= ((equal(0xF0) & narrow) << 1) & below90;
            malformed |= ((equal(0xF4) & narrow) << 1) & continuation & ~below90;
        }
        if ((malformed & counted) || (announced & ~counted))
            return -1;
        return count;
    }
#endif

#if defined(__SSE2__)
    // A bit for each quote among sixteen bytes of a string's text, and in `found` one for each byte
    // that ends its plain ASCII run (a quote, a backslash, a control character or a byte at or above
    // 0x80). When the first of those is a quote, the text is plain ASCII and ends there.
    [[gnu::always_inline]] static unsigned specialBytes(__m128i bytes, unsigned& found)
    {
        __m128i quotes = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
        __m128i special = _mm_or_si128(_mm_or_si128(quotes, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
            _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)));
        found = unsigned(_mm_movemask_epi8(special));
        return unsigned(_mm_movemask_epi8(quotes));
    }
#endif

    // A string after its opening quote, up to and with its closing one. Its text is a view of the
    // input, or of the state's buffer when it had escapes. Most keys and many values are plain
    // text that ends within sixteen bytes: those are settled in line.
    [[gnu::always_inline]] bool scanString(std::string_view& text)
    {
#if defined(__SSE2__)
        if (m_end - m_cursor >= 16) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_cursor));
            unsigned found = 0;
            unsigned quotes = specialBytes(bytes, found);
            if (found & quotes & (0u - found)) {
                size_t length = size_t(__builtin_ctz(found));
                text = std::string_view(m_cursor, length);
                m_cursor += length + 1;
                return true;
            }
        }
#endif
        return scanLongerString(text);
    }

    [[gnu::noinline]] bool scanLongerString(std::string_view& text)
    {
        const char* start = m_cursor;
        const char* p = textRunEnd(start);
        if (!p || p >= m_end)
            return false;
        if (*p == '"') {
            text = std::string_view(start, size_t(p - start));
            m_cursor = p + 1;
            return true;
        }
        if (*p == '\\')
            return scanEscapedString(start, p, text);
        return false;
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
            if (c < 0x20)
                return false;
            const char* run = textRunEnd(p);
            if (!run)
                return false;
            buffer.append(p, size_t(run - p));
            p = run;
        }
    }

    static bool isDigit(char c) { return unsigned(c - '0') < 10; }

    // The digits from p on, added to `mantissa` (which wraps past 19 of them: the caller counts).
    // Eight at a time while eight bytes are all digits: their values are paired into two-digit,
    // four-digit and eight-digit numbers by three multiplications.
    const char* scanDigits(const char* p, uint64_t& mantissa) const
    {
        constexpr uint64_t zeros = 0x3030303030303030ULL;
        while (std::endian::native == std::endian::little && m_end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            // Every byte a digit: its high nibble is 3, and still 3 once six is added.
            constexpr uint64_t highNibbles = 0xF0F0F0F0F0F0F0F0ULL;
            if (((word & highNibbles) | (((word + 0x0606060606060606ULL) & highNibbles) >> 4))
                != zeros + 0x0303030303030303ULL)
                break;
            uint64_t values = word - zeros;
            values = (values * 10 + (values >> 8)) & 0x00FF00FF00FF00FFULL;
            values = (values * 100 + (values >> 16)) & 0x0000FFFF0000FFFFULL;
            values = (values * 10000 + (values >> 32)) & 0xFFFFFFFFULL;
            mantissa = mantissa * 100000000 + values;
            p += 8;
        }
        while (p < m_end && isDigit(*p))
            mantissa = mantissa * 10 + unsigned(*p++ - '0');
        return p;
    }

    // Integers of up to 18 digits and reals of up to 19 significant digits whose power of ten is
    // exact are settled here, other reals by the C++ library's correctly rounded conversion, which
    // therefore gives the double nearest to the text as the full parser does. What neither settles
    // (long integers, -0, reals out of range) goes to the platform's scanner, which the full parser
    // uses too.
    JXValue scanNumber()
    {
        static constexpr double powersOfTen[] = { 1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12,
            1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22 };
        const char* start = m_cursor;
        bool negative = *start == '-';
        const char* digits = start + negative;
        if (digits >= m_end)
            return fail();
        uint64_t mantissa = 0;
        const char* p = *digits == '0' ? digits + 1 : scanDigits(digits, mantissa);
        size_t integerDigits = size_t(p - digits);
        // A number must be followed by something: at the end of the input its text might have been
        // cut short.
        if (!integerDigits || p >= m_end || isDigit(*p))
            return fail();
        if (*p != '.' && (*p | 0x20) != 'e') {
            if (integerDigits > 18 || (negative && !mantissa))
                return scanNumberSlowly();
            m_cursor = p;
            return JXValue::integer(negative ? -int64_t(mantissa) : int64_t(mantissa));
        }
        size_t fractionDigits = 0;
        if (*p == '.') {
            const char* fraction = p + 1;
            p = scanDigits(fraction, mantissa);
            fractionDigits = size_t(p - fraction);
            if (!fractionDigits)
                return fail();
        }
        int64_t exponent = 0;
        if (p < m_end && (*p | 0x20) == 'e') {
            ++p;
            bool negativeExponent = p < m_end && *p == '-';
            if (p < m_end && (*p == '-' || *p == '+'))
                ++p;
            const char* exponentDigits = p;
            for (; p < m_end && isDigit(*p); ++p) {
                if (exponent < 100000000)
                    exponent = exponent * 10 + (*p - '0');
            }
            if (p == exponentDigits)
                return fail();
            if (negativeExponent)
                exponent = -exponent;
        }
        if (p >= m_end)
            return fail();
        exponent -= int64_t(fractionDigits);
        double value;
        bool exactMantissa = integerDigits + fractionDigits <= 19;
        if (exactMantissa && mantissa <= (uint64_t(1) << 53) && exponent >= -22 && exponent <= 22) {
            // One rounding of exact operands: the nearest double.
            value = double(mantissa);
            value = exponent < 0 ? value / powersOfTen[-exponent] : value * powersOfTen[exponent];
            if (negative)
                value = -value;
        } else if (exactMantissa && extendedReal(mantissa, int(exponent), value)) {
            if (negative)
                value = -value;
        } else {
            auto converted = std::from_chars(start, p, value);
            if (converted.ec != std::errc() || converted.ptr != p)
                return scanNumberSlowly();
        }
        m_cursor = p;
        return JXValue::real(value);
    }

    // mantissa × 10^exponent as the nearest double, by one rounding to the 64-bit significand of
    // the x87 extended format (its operands are exact: any 64-bit mantissa, and powers of ten up to
    // 10^27) and a second to a double. The second rounding can only go wrong when the first lands
    // on a point halfway between two doubles; those few are declined (answering false), as is
    // everything when long double is not that format.
    static bool extendedReal(uint64_t mantissa, int exponent, double& value)
    {
        if constexpr (std::numeric_limits<long double>::digits != 64 || std::endian::native != std::endian::little) {
            return false;
        } else {
            static constexpr long double powersOfTen[]
                = { 1e0L, 1e1L, 1e2L, 1e3L, 1e4L, 1e5L, 1e6L, 1e7L, 1e8L, 1e9L, 1e10L, 1e11L, 1e12L, 1e13L, 1e14L,
                      1e15L, 1e16L, 1e17L, 1e18L, 1e19L, 1e20L, 1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L };
            if (exponent < -27 || exponent > 27)
                return false;
            auto extended = static_cast<long double>(mantissa);
            extended = exponent < 0 ? extended / powersOfTen[-exponent] : extended * powersOfTen[exponent];
            uint64_t significand;
            std::memcpy(&significand, &extended, sizeof significand);
            // The eleven bits below a double's last: 0x400 is a halfway point.
            auto below = unsigned(significand & 0x7FF);
            if (below >= 0x3FF && below <= 0x401)
                return false;
            value = double(extended);
            return true;
        }
    }

    [[gnu::noinline]] JXValue scanNumberSlowly()
    {
        ns::JSONScanner scanner(m_cursor, size_t(m_end - m_cursor), 0);
        if (scanner.next() != ns::JSONScanner::Token::Number || scanner.atEnd())
            return fail();
        m_cursor += scanner.index();
        const auto& number = scanner.number();
        switch (number.kind) {
        case ns::JSONScanner::NumberKind::Integer:
            return JXValue::integer(number.integer);
        case ns::JSONScanner::NumberKind::Unsigned:
            return JXValue::unsignedInteger(number.unsignedInteger);
        case ns::JSONScanner::NumberKind::Real:
            break;
        }
        return JXValue::real(number.real);
    }

    JXValue scanLiteral(const char* text, size_t length, JXValue value)
    {
        if (size_t(m_end - m_cursor) <= length || std::memcmp(m_cursor, text, length) != 0)
            return fail();
        m_cursor += length;
        return value;
    }

    // Marks the parse failed; what is returned with it is never used.
    JXValue fail()
    {
        m_failed = true;
        return JXValue();
    }

    // The stacks grow by doubling and are written in place, in whole words: a value stored in
    // smaller pieces and read back at once by a wider copy cannot be forwarded from the stores, and
    // stalls.
    [[gnu::always_inline]] void pushValue(JXValue value)
    {
        auto& stack = m_state.values;
        if (m_valueCount == stack.size())
            stack.resize(m_valueCount < 64 ? 64 : 2 * m_valueCount);
        std::memcpy(static_cast<void*>(&stack[m_valueCount++]), &value, sizeof value);
    }

#if defined(__SSE2__)
    // A value string of plain ASCII text that ends within 32 bytes, after its opening quote: copied
    // from the registers it was searched in, by whole 16-byte stores where the block has room for
    // them, of which the document keeps the text and its terminating NUL. False, with nothing read,
    // for any other string.
    [[gnu::always_inline]] bool plainShortValue(JXValue& out)
    {
        if (m_end - m_cursor < 16)
            return false;
        __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_cursor));
        unsigned found = 0;
        unsigned quotes = specialBytes(first, found);
        if (found & quotes & (0u - found)) {
            out = keepShortValue(first, first, unsigned(__builtin_ctz(found)));
            return true;
        }
        if (found || m_end - m_cursor < 32)
            return false;
        __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_cursor + 16));
        quotes = specialBytes(second, found);
        if (!(found & quotes & (0u - found)))
            return false;
        out = keepShortValue(first, second, 16 + unsigned(__builtin_ctz(found)));
        return true;
    }

    // The string of `length` bytes at the cursor, whose first 32 bytes are `first` and `second`.
    [[gnu::always_inline]] JXValue keepShortValue(__m128i first, __m128i second, unsigned length)
    {
        const char* start = m_cursor;
        m_cursor += length + 1;
        if (char* room = length ? m_document.room(32) : nullptr) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(room), first);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(room + 16), second);
            room[length] = 0;
            m_document.take(length + 1);
            return JXValue::string(room, length);
        }
        return m_document.makeString(std::string_view(start, length));
    }
#endif

    // The value that starts at the cursor (which stands before the end), at the place `keys` of the
    // state's key guesses for the objects it holds. Values are handed back in registers rather than
    // through memory, where reading a value back whole right after its parts were stored one by one
    // would stall.
    [[gnu::always_inline]] JXValue parseValue(unsigned depth, uint32_t keys)
    {
        switch (*m_cursor) {
        case '"': {
            ++m_cursor;
#if defined(__SSE2__)
            JXValue plain;
            if (plainShortValue(plain))
                return plain;
#endif
            std::string_view text;
            if (!scanLongerString(text))
                return fail();
            return m_document.makeString(text);
        }
        case '{':
            ++m_cursor;
            return parseObject(depth + 1, keys);
        case '[':
            ++m_cursor;
            return parseArray(depth + 1, keys);
        case 't':
            return scanLiteral("true", 4, JXValue::boolean(true));
        case 'f':
            return scanLiteral("false", 5, JXValue::boolean(false));
        case 'n':
            return scanLiteral("null", 4, JXValue());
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
            return scanNumber();
        default:
            return fail();
        }
    }

    // After an element: whether a comma (true, with the whitespace after it skipped) or the closing
    // bracket (true, with `closed` set) follows.
    [[gnu::always_inline]] bool afterElement(char closing, bool& closed, unsigned& indentation)
    {
        skipWhitespace();
        if (m_cursor >= m_end)
            return false;
        char c = *m_cursor++;
        if (c == ',') {
            skipWhitespaceAfterComma(indentation);
            return m_cursor < m_end;
        }
        closed = true;
        return c == closing;
    }

    // The objects of an array are held by the key that holds the array.
    JXValue parseArray(unsigned depth, uint32_t keys)
    {
        if (depth > ns::JSONScanner::maximumDepth)
            return fail();
        auto& stack = m_state.values;
        size_t base = m_valueCount;
        skipWhitespace();
        if (m_cursor >= m_end)
            return fail();
        bool closed = *m_cursor == ']';
        if (closed)
            ++m_cursor;
        unsigned indentation = 0;
        while (!closed) {
            JXValue element = parseValue(depth, keys);
            if (m_failed)
                return element;
            pushValue(element);
            if (!afterElement(']', closed, indentation))
                return fail();
        }
        size_t count = m_valueCount - base;
        if (count > UINT32_MAX)
            throw std::bad_alloc();
        m_valueCount = base;
        return JXValue::array(JXArray::make(m_document, stack.data() + base, uint32_t(count), m_mutable));
    }

    JXValue parseObject(unsigned depth, uint32_t keys)
    {
        if (depth > ns::JSONScanner::maximumDepth)
            return fail();
        auto& stack = m_state.members;
        size_t base = m_memberCount;
        skipWhitespace();
        if (m_cursor >= m_end)
            return fail();
        bool closed = *m_cursor == '}';
        if (closed)
            ++m_cursor;
        uint32_t link = keys;
        unsigned indentation = 0;
        while (!closed) {
            if (*m_cursor != '"')
                return fail();
            ++m_cursor;
            // The key's parts are stored one by one when its member is (see pushValue()).
            JXDictionaryEntry key;
            if (m_state.guessPlainKey(m_cursor, size_t(m_end - m_cursor), link, key)) {
                m_cursor += key.keyLength + 1;
            } else {
                std::string_view text;
                if (!scanString(text))
                    return fail();
                key = m_state.key(m_document, text, link);
            }
            const char* keyBytes = key.key;
            uint32_t keyLength = key.keyLength;
            uint32_t keyHash = key.keyHash;
            skipWhitespace();
            if (m_cursor >= m_end || *m_cursor != ':')
                return fail();
            ++m_cursor;
            skipWhitespaceAfterColon();
            if (m_cursor >= m_end)
                return fail();
            JXValue object = parseValue(depth, JXDecoderState::childrenOf(link));
            if (m_failed)
                return object;
            if (m_memberCount == stack.size())
                stack.resize(m_memberCount < 64 ? 64 : 2 * m_memberCount);
            auto& member = stack[m_memberCount++];
            member.key = keyBytes;
            member.keyLength = keyLength;
            member.keyHash = keyHash;
            std::memcpy(static_cast<void*>(&member.object), &object, sizeof object);
            if (!afterElement('}', closed, indentation))
                return fail();
        }
        size_t count = m_memberCount - base;
        if (count > UINT32_MAX)
            throw std::bad_alloc();
        m_memberCount = base;
        return JXValue::dictionary(m_state.makeDictionary(m_document, stack.data() + base, uint32_t(count), m_mutable));
    }

    JXDecoderState& m_state;
    JXDocument& m_document;
    const char* m_cursor;
    const char* m_end;
    bool m_mutable;
    bool m_failed { false };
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
