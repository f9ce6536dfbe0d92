/*
 * Handles the parts of JSON scanning that need work byte by byte: Unicode line breaks and comments
 * between tokens, strings with escapes or non-ASCII text, and the conversion of numbers.
 * Whitespace skipping moves m_cursor and keeps m_line and m_lineStart in step with it. Strings are
 * decoded into m_buffer, while the number methods read a token already bounded by m_tokenStart and
 * m_tokenEnd and fill m_number. The string and number methods return false once a fault is
 * recorded. Option bits decide whether comments, Unicode newlines and malformed Unicode are
 * accepted.
 */
#include "ns/JSONScanner.h"

#include "ns/String.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ns {

// The index is the exponent. The table ends at 1e22 because that is the largest power of ten a
// double holds exactly.
const double JSONScanner::s_powersOfTen[23] = { 1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12,
    1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22 };

namespace {

    // Length of the Unicode line break at p (U+2028, U+2029, U+0085), or 0.
    size_t unicodeLineBreakLength(const unsigned char* p, const unsigned char* end)
    {
        if (end - p >= 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9))
            return 3;
        if (end - p >= 2 && p[0] == 0xC2 && p[1] == 0x85)
            return 2;
        return 0;
    }

    constexpr uint32_t replacementCharacter = 0xFFFD;

} // namespace

// Measures the bad sequence at p, which must be before end: the lead byte announces a length, and
// continuation bytes are counted up to it. For E2 82 followed by a quote the result is 2. If the
// input ends after E2 82, cutOff is set too, since the missing byte might have completed it. A
// stray continuation byte counts as 1.
size_t JSONScanner::malformedUTF8Length(const unsigned char* p, const unsigned char* end, bool& cutOff)
{
    unsigned char c = p[0];
    size_t announced = 1;
    if (c >= 0xC0 && c <= 0xDF)
        announced = 2;
    else if (c >= 0xE0 && c <= 0xEF)
        announced = 3;
    else if (c >= 0xF0 && c <= 0xF7)
        announced = 4;
    size_t consumed = 1;
    while (consumed < announced && p + consumed < end && (p[consumed] & 0xC0) == 0x80)
        ++consumed;
    cutOff = announced > 1 && consumed < announced && p + consumed == end;
    return consumed;
}

// Returns true when it skipped something, so the caller can look again, and false with the cursor
// unmoved. The cursor must stand before m_end. A slash that opens no comment is left in place.
bool JSONScanner::skipRareWhitespace()
{
    auto* p = reinterpret_cast<const unsigned char*>(m_cursor);
    auto* end = reinterpret_cast<const unsigned char*>(m_end);
    if (m_options & UnicodeNewlines) {
        if (size_t length = unicodeLineBreakLength(p, end)) {
            m_cursor += length;
            ++m_line;
            m_lineStart = m_cursor;
            return true;
        }
    }
    if (!(m_options & AllowComments) || *p != '/' || end - p < 2)
        return false;
    if (p[1] == '/') {
        // The line break that ends the comment is left for the caller, which counts it.
        m_cursor += 2;
        while (m_cursor < m_end && *m_cursor != '\n' && *m_cursor != '\r') {
            if ((m_options & UnicodeNewlines)
                && unicodeLineBreakLength(reinterpret_cast<const unsigned char*>(m_cursor), end))
                break;
            ++m_cursor;
        }
        return true;
    }
    if (p[1] == '*') {
        m_cursor += 2;
        while (m_cursor < m_end) {
            if (*m_cursor == '*' && m_cursor + 1 < m_end && m_cursor[1] == '/') {
                m_cursor += 2;
                return true;
            }
            if (*m_cursor == '\n' || *m_cursor == '\r') {
                // Breaks inside the comment are counted here, as the caller never sees them.
                // newLine() has to move the cursor, because continue skips the increment below.
                newLine();
                continue;
            }
            if (m_options & UnicodeNewlines) {
                if (size_t length = unicodeLineBreakLength(reinterpret_cast<const unsigned char*>(m_cursor), end)) {
                    m_cursor += length;
                    ++m_line;
                    m_lineStart = m_cursor;
                    continue;
                }
            }
            ++m_cursor;
        }
        return true;
    }
    return false;
}

// Encodes c as UTF-8: U+20AC becomes E2 82 AC. Surrogates are not checked for, so
// scanStringSlowly() pairs, replaces or rejects them before calling.
void JSONScanner::appendCodePoint(uint32_t c)
{
    char bytes[4];
    size_t n;
    if (c < 0x80) {
        bytes[0] = char(c);
        n = 1;
    } else if (c < 0x800) {
        bytes[0] = char(0xC0 | (c >> 6));
        bytes[1] = char(0x80 | (c & 0x3F));
        n = 2;
    } else if (c < 0x10000) {
        bytes[0] = char(0xE0 | (c >> 12));
        bytes[1] = char(0x80 | ((c >> 6) & 0x3F));
        bytes[2] = char(0x80 | (c & 0x3F));
        n = 3;
    } else {
        bytes[0] = char(0xF0 | (c >> 18));
        bytes[1] = char(0x80 | ((c >> 12) & 0x3F));
        bytes[2] = char(0x80 | ((c >> 6) & 0x3F));
        bytes[3] = char(0x80 | (c & 0x3F));
        n = 4;
    }
    m_buffer.append(bytes, n);
}

// Decodes a string whose bytes from start up to p need no change and are copied as they are. Each
// pass of the loop then takes the closing quote, one escape, one non-ASCII sequence or a run of
// plain ASCII. m_cursor and m_tokenEnd move only when the closing quote is found.
bool JSONScanner::scanStringSlowly(const char* start, const char* p)
{
    const bool loose = m_options & LooseUnicode;
    auto* end = reinterpret_cast<const unsigned char*>(m_end);
    m_buffer.assign(start, size_t(p - start));

    // Four hex digits at q; -1 with the fault set when they are not there.
    auto readHex = [&](const char* q) -> int32_t {
        int32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            if (q + i >= m_end) {
                stringFault(Fault::UnterminatedString, 0);
                return -1;
            }
            int digit = hexDigitValue(q[i]);
            if (digit < 0) {
                stringFault(Fault::BadHexDigit, static_cast<unsigned char>(q[i]));
                return -1;
            }
            value = value * 16 + digit;
        }
        return value;
    };

    while (p < m_end) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            m_string = m_buffer;
            m_cursor = p + 1;
            m_tokenEnd = m_cursor;
            return true;
        }
        if (c == '\\') {
            if (p + 1 >= m_end)
                return stringFault(Fault::UnterminatedString, 0);
            char simple = 0;
            switch (p[1]) {
            case '"':
                simple = '"';
                break;
            case '\\':
                simple = '\\';
                break;
            case '/':
                simple = '/';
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
            case 'u':
                break;
            default:
                return stringFault(Fault::InvalidEscape, static_cast<unsigned char>(p[1]));
            }
            if (simple) {
                m_buffer.push_back(simple);
                p += 2;
                continue;
            }
            int32_t unit = readHex(p + 2);
            if (unit < 0)
                return false;
            // Skips the backslash, the u and four digits, so p[0] below is the byte after the
            // escape.
            p += 6;
            uint32_t codePoint = uint32_t(unit);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (p + 1 < m_end && p[0] == '\\' && p[1] == 'u') {
                    int32_t low = readHex(p + 2);
                    if (low < 0)
                        return false;
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) +
                        // 0x200 = 0x1F600.
                        codePoint = 0x10000 + ((uint32_t(unit) - 0xD800) << 10) + (uint32_t(low) - 0xDC00);
                        p += 6;
                    } else if (loose) {
                        // The second escape is read again on its own.
                        codePoint = replacementCharacter;
                    } else {
                        return stringFault(Fault::IllegalUnicodeEscape, 0);
                    }
                } else if (p >= m_end) {
                    // The low half might have followed, so this counts as an unterminated string
                    // in both modes.
                    return stringFault(Fault::UnterminatedString, 0);
                } else if (loose) {
                    codePoint = replacementCharacter;
                } else {
                    return stringFault(Fault::MissingLowSurrogate, 0);
                }
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                if (!loose)
                    return stringFault(Fault::IllegalUnicodeEscape, 0);
                codePoint = replacementCharacter;
            }
            appendCodePoint(codePoint);
            continue;
        }
        if (c < 0x20)
            return stringFault(Fault::ControlCharacter, c);
        if (c >= 0x80) {
            auto* q = reinterpret_cast<const unsigned char*>(p);
            if (int length = wellFormedUTF8Length(q, end)) {
                m_buffer.append(p, size_t(length));
                p += length;
                continue;
            }
            bool cutOff = false;
            size_t consumed = malformedUTF8Length(q, end, cutOff);
            // A sequence cut off by the end of the input fails even in loose mode.
            if (cutOff)
                return stringFault(Fault::TruncatedUTF8, 0);
            if (!loose)
                return stringFault(Fault::IllegalUTF8, c);
            // One replacement stands for the whole bad sequence: E2 82 41 gives U+FFFD and then A.
            appendCodePoint(replacementCharacter);
            p += consumed;
            continue;
        }
        const char* run = p;
        // The first byte has passed the tests above, so the loop moves before it checks and always
        // makes progress.
        do
            ++p;
        while (p < m_end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20
            && static_cast<unsigned char>(*p) < 0x80);
        m_buffer.append(run, size_t(p - run));
    }
    return stringFault(Fault::UnterminatedString, 0);
}

// Expects only digits after an optional minus. The sum is built unsigned with overflow checks, so
// 18446744073709551615 still fits, as Unsigned, and one more is a fault.
bool JSONScanner::convertLongInteger(bool negative)
{
    const char* p = m_tokenStart + (negative ? 1 : 0);
    uint64_t magnitude = 0;
    for (; p < m_tokenEnd; ++p) {
        if (__builtin_mul_overflow(magnitude, uint64_t(10), &magnitude)
            || __builtin_add_overflow(magnitude, uint64_t(*p - '0'), &magnitude)) {
            m_fault = negative ? Fault::IntegerBelowMinimum : Fault::IntegerAboveMaximum;
            return false;
        }
    }
    if (negative) {
        // The negative range reaches one further than the positive, to 2^63.
        if (magnitude > uint64_t(INT64_MAX) + 1) {
            m_fault = Fault::IntegerBelowMinimum;
            return false;
        }
        m_number.kind = NumberKind::Integer;
        // Negating while still unsigned avoids signed overflow: 2^63 wraps to itself and converts
        // to INT64_MIN.
        m_number.integer = int64_t(0 - magnitude);
    } else if (magnitude <= uint64_t(INT64_MAX)) {
        m_number.kind = NumberKind::Integer;
        m_number.integer = int64_t(magnitude);
    } else {
        m_number.kind = NumberKind::Unsigned;
        m_number.unsignedInteger = magnitude;
    }
    return true;
}

bool JSONScanner::convertReal()
{
    double value = 0;
    // from_chars ignores the locale and needs no terminator. It must also consume the whole token,
    // as it would read "1e" as 1 and stop early.
    auto result = std::from_chars(m_tokenStart, m_tokenEnd, value);
    if (result.ec == std::errc() && result.ptr == m_tokenEnd) {
        m_number.kind = NumberKind::Real;
        m_number.real = value;
        return true;
    }
    // Out of range either way: the C runtime tells overflow (an infinity) from underflow, which
    // reads as the nearest representable value (zero or a subnormal) as any decimal text does.
    std::string text(m_tokenStart, m_tokenEnd);
    // strtod sets errno on a range error but does not clear it, so an older ERANGE would be
    // misread.
    errno = 0;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) {
        m_fault = Fault::UnfinishedNumber;
        return false;
    }
    // Underflow may set ERANGE too, hence the test for infinity: 1e400 is a fault, 1e-400 reads as
    // 0.
    if (errno == ERANGE && std::isinf(value)) {
        m_fault = Fault::RealOverflow;
        return false;
    }
    m_number.kind = NumberKind::Real;
    m_number.real = value;
    return true;
}

} // namespace ns
