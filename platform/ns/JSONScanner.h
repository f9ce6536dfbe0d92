#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ns {

// The lexical layer shared by the platform's JSON reader and the kit's JSON decoder: whitespace and
// comments, literals, numbers and strings (strict UTF-8, escapes, surrogate pairs), with line
// counting. It knows nothing of the grammar above tokens, so each reader keeps its own rules (what
// may stand at the top level, what may follow the value, how faults are worded).
//
// The hot paths are inline; faults and the rare number conversions live in the .cpp.
class JSONScanner {
public:
    enum Option : uint32_t {
        AllowComments = 1,
        UnicodeNewlines = 2,
        LooseUnicode = 4,
    };

    enum class Token : uint8_t {
        Invalid,
        ObjectBegin,
        ObjectEnd,
        ArrayBegin,
        ArrayEnd,
        Colon,
        Comma,
        String,
        Number,
        True,
        False,
        Null,
    };

    enum class Fault : uint8_t {
        None,
        EndOfInput, // no token before the end of the input
        UnexpectedByte, // a byte that starts no token, or a misspelt literal
        UnfinishedNumber, // a lone minus sign, a point or an exponent mark without digits
        IntegerBelowMinimum,
        IntegerAboveMaximum,
        RealOverflow,
        ControlCharacter,
        InvalidEscape,
        BadHexDigit,
        MissingLowSurrogate,
        IllegalUnicodeEscape,
        IllegalUTF8,
        TruncatedUTF8,
        UnterminatedString,
    };

    enum class NumberKind : uint8_t { Integer, Unsigned, Real };
    struct Number {
        NumberKind kind { NumberKind::Integer };
        union {
            int64_t integer;
            uint64_t unsignedInteger;
            double real;
        };
        Number()
            : integer(0)
        {
        }
    };

    // Deep enough for every real feed, shallow enough that the recursive readers stay far from the
    // end of a secondary thread's stack (even under the address sanitizer).
    static constexpr unsigned maximumDepth = 512;

    JSONScanner(const char* bytes, size_t length, uint32_t options)
        : m_begin(bytes)
        , m_cursor(bytes)
        , m_end(bytes + length)
        , m_options(options)
    {
    }

    size_t index() const { return size_t(m_cursor - m_begin); }
    size_t length() const { return size_t(m_end - m_begin); }
    bool atEnd() const { return m_cursor >= m_end; }
    // Lines start at 1; a CR LF pair is one break.
    size_t line() const { return m_line; }
    const char* begin() const { return m_begin; }

    // Moves past whitespace (and comments when allowed), counting line breaks.
    [[gnu::always_inline]] void skipWhitespace()
    {
        // Compact documents have no whitespace between tokens: settle that without a call.
        if (m_cursor < m_end) {
            unsigned char c = static_cast<unsigned char>(*m_cursor);
            if (c > ' ' && c < 0x80 && c != '/')
                return;
        }
        skipWhitespaceRun();
    }

    // Skips whitespace and reads one token. On `Invalid` the fault is set and the index stands at
    // the byte where the token began (or, for numbers, where its text ended).
    Token next()
    {
        skipWhitespace();
        m_tokenStart = m_tokenEnd = m_cursor;
        if (m_cursor >= m_end)
            return fail(Fault::EndOfInput);
        switch (*m_cursor) {
        case '{':
            m_tokenEnd = ++m_cursor;
            return Token::ObjectBegin;
        case '}':
            m_tokenEnd = ++m_cursor;
            return Token::ObjectEnd;
        case '[':
            m_tokenEnd = ++m_cursor;
            return Token::ArrayBegin;
        case ']':
            m_tokenEnd = ++m_cursor;
            return Token::ArrayEnd;
        case ':':
            m_tokenEnd = ++m_cursor;
            return Token::Colon;
        case ',':
            m_tokenEnd = ++m_cursor;
            return Token::Comma;
        case '"':
            return scanString() ? Token::String : Token::Invalid;
        case 't':
            return literal("true", 4, Token::True);
        case 'f':
            return literal("false", 5, Token::False);
        case 'n':
            return literal("null", 4, Token::Null);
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
            return scanNumber() ? Token::Number : Token::Invalid;
        default:
            return fail(Fault::UnexpectedByte);
        }
    }

    Fault fault() const { return m_fault; }
    // The offending byte of a control-character or hex-digit fault.
    unsigned char faultByte() const { return m_faultByte; }
    // The text of the last token read (or of the number that failed).
    std::string_view tokenText() const { return { m_tokenStart, size_t(m_tokenEnd - m_tokenStart) }; }
    // The unescaped text of the last string token: a view into the input when it needed no
    // unescaping, else into the scanner's own buffer (valid until the next string).
    std::string_view string() const { return m_string; }
    const Number& number() const { return m_number; }

private:
    Token fail(Fault fault)
    {
        m_fault = fault;
        return Token::Invalid;
    }

    void newLine()
    {
        if (*m_cursor == '\r' && m_cursor + 1 < m_end && m_cursor[1] == '\n')
            ++m_cursor;
        ++m_cursor;
        ++m_line;
        m_lineStart = m_cursor;
    }

    // Runs of spaces (the indentation of pretty-printed documents) are skipped eight bytes at a
    // time, and the cursor stays in a register until the first byte that is not whitespace.
    [[gnu::noinline]] void skipWhitespaceRun()
    {
        const char* p = m_cursor;
        while (p < m_end) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c == ' ' || c == '\t') {
                p = skipSpaces(p + 1);
                continue;
            }
            if (c == '\n' || c == '\r') {
                if (c == '\r' && m_end - p > 1 && p[1] == '\n')
                    ++p;
                ++p;
                ++m_line;
                m_lineStart = p;
                p = skipSpaces(p);
                continue;
            }
            if (c >= 0x80 || c == '/') {
                m_cursor = p;
                if (skipRareWhitespace()) {
                    p = m_cursor;
                    continue;
                }
            }
            break;
        }
        m_cursor = p;
    }

    // The first byte at or after p that is not a space.
    const char* skipSpaces(const char* p) const
    {
        constexpr uint64_t spaces = 0x2020202020202020ULL;
        while (m_end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            if (uint64_t other = word ^ spaces)
                return p + (__builtin_ctzll(other) >> 3);
            p += 8;
        }
        while (p < m_end && *p == ' ')
            ++p;
        return p;
    }

    Token literal(const char* text, size_t length, Token token)
    {
        if (size_t(m_end - m_cursor) < length || std::memcmp(m_cursor, text, length) != 0)
            return fail(Fault::UnexpectedByte);
        m_cursor += length;
        m_tokenEnd = m_cursor;
        return token;
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    static bool isEightDigits(uint64_t v)
    {
        return ((v & 0xF0F0F0F0F0F0F0F0ULL) | (((v + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4))
            == 0x3333333333333333ULL;
    }

    static uint32_t eightDigitsValue(uint64_t v)
    {
        constexpr uint64_t mask = 0x000000FF000000FFULL;
        constexpr uint64_t multiplier1 = 100 + (1000000ULL << 32);
        constexpr uint64_t multiplier2 = 1 + (10000ULL << 32);
        v -= 0x3030303030303030ULL;
        v = (v * 10) + (v >> 8);
        return uint32_t((((v & mask) * multiplier1) + (((v >> 16) & mask) * multiplier2)) >> 32);
    }

    // Accumulates the digits from p (wrapping past 19 of them; the caller counts) and answers
    // where they end. Eight digits at a time while there are eight, then four.
    const char* scanDigits(const char* p, uint64_t& mantissa) const
    {
        while (m_end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            if (!isEightDigits(word))
                break;
            mantissa = mantissa * 100000000 + eightDigitsValue(word);
            p += 8;
        }
        if (m_end - p >= 4) {
            uint32_t word;
            std::memcpy(&word, p, 4);
            if (((word & 0xF0F0F0F0U) | (((word + 0x06060606U) & 0xF0F0F0F0U) >> 4)) == 0x33333333U) {
                word -= 0x30303030U;
                word = word * 10 + (word >> 8);
                mantissa = mantissa * 10000 + (word & 0xFF) * 100 + ((word >> 16) & 0xFF);
                p += 4;
            }
        }
        while (p < m_end && isDigit(*p)) {
            mantissa = mantissa * 10 + unsigned(*p - '0');
            ++p;
        }
        return p;
    }

    bool scanNumber()
    {
        const char* p = m_cursor;
        bool negative = *p == '-';
        if (negative)
            ++p;
        const char* integerStart = p;
        uint64_t mantissa = 0;
        if (p < m_end && *p == '0')
            ++p;
        else if (p < m_end && *p >= '1' && *p <= '9')
            p = scanDigits(p, mantissa);
        else
            return numberFault(p, Fault::UnfinishedNumber);
        size_t significantDigits = size_t(p - integerStart);
        const char* fractionStart = p;
        size_t fractionDigits = 0;
        bool real = false;
        if (p < m_end && *p == '.') {
            real = true;
            fractionStart = ++p;
            if (p >= m_end || !isDigit(*p))
                return numberFault(p, Fault::UnfinishedNumber);
            p = scanDigits(p, mantissa);
            fractionDigits = size_t(p - fractionStart);
            significantDigits += fractionDigits;
        }
        int64_t exponent = -int64_t(fractionDigits);
        if (p < m_end && (*p == 'e' || *p == 'E')) {
            real = true;
            ++p;
            bool negativeExponent = false;
            if (p < m_end && (*p == '+' || *p == '-')) {
                negativeExponent = *p == '-';
                ++p;
            }
            if (p >= m_end || !isDigit(*p))
                return numberFault(p, Fault::UnfinishedNumber);
            int64_t value = 0;
            do {
                if (value < 100000000)
                    value = value * 10 + (*p - '0');
                ++p;
            } while (p < m_end && isDigit(*p));
            exponent += negativeExponent ? -value : value;
        }
        m_tokenEnd = p;
        if (significantDigits > 19 && *integerStart == '0') {
            // Zeros before the first significant digit (0.000…) do not count.
            significantDigits = fractionDigits;
            for (const char* q = fractionStart; q < fractionStart + fractionDigits && *q == '0'; ++q)
                --significantDigits;
        }
        bool truncated = significantDigits > 19;
        if (!real) {
            if (truncated) {
                if (!convertLongInteger(negative))
                    return numberFault(p, m_fault);
            } else if (negative) {
                if (mantissa == 0) {
                    // -0 is kept as the real −0.0 so that its sign survives.
                    m_number.kind = NumberKind::Real;
                    m_number.real = -0.0;
                } else if (mantissa <= uint64_t(INT64_MAX) + 1) {
                    m_number.kind = NumberKind::Integer;
                    m_number.integer = int64_t(0 - mantissa);
                } else {
                    return numberFault(p, Fault::IntegerBelowMinimum);
                }
            } else if (mantissa <= uint64_t(INT64_MAX)) {
                m_number.kind = NumberKind::Integer;
                m_number.integer = int64_t(mantissa);
            } else {
                m_number.kind = NumberKind::Unsigned;
                m_number.unsignedInteger = mantissa;
            }
            m_cursor = p;
            return true;
        }
        if (!truncated) {
            // A mantissa of at most 2^53 times an exactly representable power of ten rounds once:
            // exact.
            if (mantissa <= (uint64_t(1) << 53) && exponent >= -22 && exponent <= 22) {
                double value = double(mantissa);
                if (exponent < 0)
                    value /= s_powersOfTen[-exponent];
                else
                    value *= s_powersOfTen[exponent];
                m_number.kind = NumberKind::Real;
                m_number.real = negative ? -value : value;
                m_cursor = p;
                return true;
            }
            if (exponent >= -400 && exponent <= 400 && exactReal(mantissa, int(exponent), negative)) {
                m_cursor = p;
                return true;
            }
        }
        if (!convertReal())
            return numberFault(p, m_fault);
        m_cursor = p;
        return true;
    }

    // mantissa × 10^exponent correctly rounded, by one or two 64×128-bit products with a
    // normalised power of five (the Eisel-Lemire method). Declines (answering false) the cases it
    // cannot settle cheaply: zero, subnormals, overflow, and products too close to a tie.
    bool exactReal(uint64_t mantissa, int exponent, bool negative)
    {
        if (mantissa == 0 || exponent < -342 || exponent > 308)
            return false;
        int leadingZeros = __builtin_clzll(mantissa);
        uint64_t w = mantissa << leadingZeros;
        const uint64_t* power = s_powersOfFive + 2 * (exponent + 342);
        unsigned __int128 first = (unsigned __int128)w * power[0];
        uint64_t high = uint64_t(first >> 64);
        uint64_t low = uint64_t(first);
        constexpr uint64_t precisionMask = ~uint64_t(0) >> 55;
        if ((high & precisionMask) == precisionMask) {
            unsigned __int128 second = (unsigned __int128)w * power[1];
            uint64_t secondHigh = uint64_t(second >> 64);
            low += secondHigh;
            if (secondHigh > low)
                ++high;
        }
        if (low == ~uint64_t(0) && (exponent < -27 || exponent > 55))
            return false;
        int upperBit = int(high >> 63);
        int shift = upperBit + 64 - 52 - 3;
        uint64_t bits = high >> shift;
        int power2 = int(((int64_t(152170 + 65536) * exponent) >> 16) + 63 + upperBit - leadingZeros + 1023);
        if (power2 <= 0)
            return false;
        if (low <= 1 && exponent >= -4 && exponent <= 23 && (bits & 3) == 1 && (bits << shift) == high)
            bits &= ~uint64_t(1);
        bits += bits & 1;
        bits >>= 1;
        if (bits >= (uint64_t(2) << 52)) {
            bits = uint64_t(1) << 52;
            ++power2;
        }
        bits &= ~(uint64_t(1) << 52);
        if (power2 >= 0x7FF)
            return false;
        bits |= uint64_t(power2) << 52;
        if (negative)
            bits |= uint64_t(1) << 63;
        double value;
        std::memcpy(&value, &bits, sizeof value);
        m_number.kind = NumberKind::Real;
        m_number.real = value;
        return true;
    }

    bool numberFault(const char* end, Fault fault)
    {
        m_tokenEnd = end;
        m_cursor = end;
        m_fault = fault;
        return false;
    }

    // SWAR test of eight bytes for a quote, a backslash, a control character or a non-ASCII byte.
    static uint64_t specialBytes(uint64_t w)
    {
        constexpr uint64_t ones = 0x0101010101010101ULL;
        constexpr uint64_t highs = 0x8080808080808080ULL;
        uint64_t quote = w ^ (ones * '"');
        uint64_t backslash = w ^ (ones * '\\');
        uint64_t t = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((w - ones * 0x20) & ~w) | w;
        return t & highs;
    }

    bool scanString()
    {
        const char* start = m_cursor + 1;
        const char* p = start;
        for (;;) {
            while (m_end - p >= 8) {
                uint64_t w;
                std::memcpy(&w, p, 8);
                uint64_t special = specialBytes(w);
                if (special) {
                    p += __builtin_ctzll(special) >> 3;
                    goto found;
                }
                p += 8;
            }
            while (p < m_end) {
                unsigned char c = static_cast<unsigned char>(*p);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
                    goto found;
                ++p;
            }
            return stringFault(Fault::UnterminatedString, 0);
        found:
            unsigned char c = static_cast<unsigned char>(*p);
            if (c == '"') {
                m_string = std::string_view(start, size_t(p - start));
                m_cursor = p + 1;
                m_tokenEnd = m_cursor;
                return true;
            }
            if (c >= 0x80) {
                int length = wellFormedUTF8Length(
                    reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(m_end));
                if (length > 0) {
                    p += length;
                    continue;
                }
            } else if (c < 0x20) {
                return stringFault(Fault::ControlCharacter, c);
            }
            // An escape or a malformed sequence: finish the string in the scanner's buffer.
            return scanStringSlowly(start, p);
        }
    }

    bool stringFault(Fault fault, unsigned char byte)
    {
        // The index of a string that failed stands at its opening quote.
        m_fault = fault;
        m_faultByte = byte;
        return false;
    }

public:
    // The length of the well-formed UTF-8 sequence at p (2 to 4), or 0 when it is malformed or cut
    // off. Noncharacters are well-formed: they are valid in interchange.
    static int wellFormedUTF8Length(const unsigned char* p, const unsigned char* end)
    {
        unsigned char c = p[0];
        ptrdiff_t available = end - p;
        if (c >= 0xC2 && c <= 0xDF)
            return (available >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
        if (c >= 0xE0 && c <= 0xEF) {
            if (available < 3)
                return 0;
            unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
            unsigned char high = c == 0xED ? 0x9F : 0xBF;
            return (p[1] >= low && p[1] <= high && (p[2] & 0xC0) == 0x80) ? 3 : 0;
        }
        if (c >= 0xF0 && c <= 0xF4) {
            if (available < 4)
                return 0;
            unsigned char low = c == 0xF0 ? 0x90 : 0x80;
            unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
            return (p[1] >= low && p[1] <= high && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80) ? 4 : 0;
        }
        return 0;
    }

    // For a sequence that is not well-formed: how many bytes it consumes (its lead byte and the
    // continuation bytes after it, at most as many as the lead announced), and whether it is merely
    // cut off by the end of the input.
    static size_t malformedUTF8Length(const unsigned char* p, const unsigned char* end, bool& cutOff);

private:
    bool skipRareWhitespace();
    bool scanStringSlowly(const char* start, const char* p);
    bool convertLongInteger(bool negative);
    bool convertReal();
    void appendCodePoint(uint32_t);

    static const double s_powersOfTen[23];
    static const uint64_t s_powersOfFive[1302];

    const char* m_begin;
    const char* m_cursor;
    const char* m_end;
    const char* m_tokenStart { nullptr };
    const char* m_tokenEnd { nullptr };
    const char* m_lineStart { nullptr };
    size_t m_line { 1 };
    uint32_t m_options;
    Fault m_fault { Fault::None };
    unsigned char m_faultByte { 0 };
    std::string_view m_string;
    Number m_number;
    std::string m_buffer;
};

} // namespace ns
