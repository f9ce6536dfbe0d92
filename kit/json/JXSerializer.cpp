#include "kit/json/JXSerializer.h"

#include "kit/json/JSONDecoder.h"
#include "kit/json/JXArray.h"
#include "kit/json/JXDictionary.h"
#include "kit/json/JXShortestReal.h"
#include "ns/Error.h"
#include "ns/Exception.h"
#include "ns/Format.h"
#include "ns/JSONScanner.h"
#include "ns/Value.h"
#include "ns/ValueClassName.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// What each byte becomes inside a string: 0 copies it, 'u' writes \u00XX, anything else is the
// letter after a backslash.
struct EscapeTable {
    char table[256] {};
    constexpr EscapeTable()
    {
        for (int c = 0; c < 0x20; ++c)
            table[c] = 'u';
        table[0x08] = 'b';
        table[0x09] = 't';
        table[0x0A] = 'n';
        table[0x0C] = 'f';
        table[0x0D] = 'r';
        table[int('"')] = '"';
        table[int('\\')] = '\\';
    }
};
constexpr EscapeTable s_escapes;

std::string classNameOf(const ns::Value& value)
{
    if (const char* name = ns::foundationClassName(value))
        return name;
    return value.object() ? value.object()->className() : "NULL";
}

// Key order of pretty printing: the platform's string comparison, which orders by UTF-16 code
// units, so characters above U+FFFF (surrogates D800-DFFF) sort before U+E000-U+FFFF.
// The first UTF-16 code unit of the character at `at` (its high surrogate above U+FFFF).
uint32_t firstUTF16Unit(std::string_view s, size_t at)
{
    auto byte
        = [&](size_t k) -> uint32_t { return at + k < s.size() ? static_cast<unsigned char>(s[at + k]) & 0x3F : 0; };
    auto lead = static_cast<unsigned char>(s[at]);
    if (lead < 0x80)
        return lead;
    if (lead < 0xE0)
        return ((lead & 0x1F) << 6) | byte(1);
    if (lead < 0xF0)
        return ((lead & 0x0F) << 12) | (byte(1) << 6) | byte(2);
    uint32_t codePoint = ((lead & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    return 0xD7C0 + (codePoint >> 10);
}

bool utf16Less(std::string_view a, std::string_view b)
{
    size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i])
        ++i;
    if (i == n)
        return a.size() < b.size();
    size_t start = i;
    while (start > 0 && (static_cast<unsigned char>(a[start]) & 0xC0) == 0x80)
        --start;
    uint32_t unitA = firstUTF16Unit(a, start);
    uint32_t unitB = firstUTF16Unit(b, start);
    if (unitA != unitB)
        return unitA < unitB;
    // Same first unit: UTF-8 byte order is code point order, which is UTF-16 order from here.
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
}

// The bytes of a word that need escaping, checking or are a slash to escape, as their high bits.
// The lowest one flagged is always such a byte (a borrow can only flag bytes above a real one), so
// it tells where the plain run ends.
[[gnu::always_inline]] inline uint64_t attentionBytes(uint64_t w, bool slash)
{
    constexpr uint64_t ones = 0x0101010101010101ULL;
    uint64_t quote = w ^ (ones * '"');
    uint64_t backslash = w ^ (ones * '\\');
    uint64_t t = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((w - ones * 0x20) & ~w) | w;
    if (slash) {
        uint64_t solidus = w ^ (ones * '/');
        t |= (solidus - ones) & ~solidus;
    }
    return t & 0x8080808080808080ULL;
}

// The two digits of each number below 100.
struct DigitPairs {
    char digits[200] {};
    constexpr DigitPairs()
    {
        for (int i = 0; i < 100; ++i) {
            digits[2 * i] = char('0' + i / 10);
            digits[2 * i + 1] = char('0' + i % 10);
        }
    }
};
constexpr DigitPairs s_digitPairs;

// Writes the digits of `value` (at least two) so that they end at q: four at a time, whose two
// halves do not wait for each other, then the two or three left. Most numbers take the 32-bit
// arithmetic, which is quicker.
template <typename Unsigned> [[gnu::always_inline]] inline void writeDigitsBefore(char* q, Unsigned value)
{
    while (value >= 10000) {
        uint32_t rest = uint32_t(value % 10000);
        value /= 10000;
        q -= 4;
        std::memcpy(q, &s_digitPairs.digits[2 * (rest / 100)], 2);
        std::memcpy(q + 2, &s_digitPairs.digits[2 * (rest % 100)], 2);
    }
    uint32_t v = uint32_t(value);
    if (v >= 100) {
        q -= 2;
        std::memcpy(q, &s_digitPairs.digits[2 * (v % 100)], 2);
        v /= 100;
    }
    if (v >= 10)
        std::memcpy(q - 2, &s_digitPairs.digits[2 * v], 2);
    else
        q[-1] = char('0' + v);
}

// The number of decimal digits of a positive `value` (at most 20).
[[gnu::always_inline]] inline size_t decimalLength(uint64_t value)
{
    static constexpr uint64_t powersOfTen[20] = { 1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull,
        10000000ull, 100000000ull, 1000000000ull, 10000000000ull, 100000000000ull, 1000000000000ull, 10000000000000ull,
        100000000000000ull, 1000000000000000ull, 10000000000000000ull, 100000000000000000ull, 1000000000000000000ull,
        10000000000000000000ull };
    // 1233 / 4096 is just above log10(2): from the bit length, the power of ten at or below the value
    // is this one or the next.
    unsigned guess = unsigned(64 - __builtin_clzll(value | 1)) * 1233 >> 12;
    return guess + (value >= powersOfTen[guess]);
}

// Writes the decimal digits of `value` at p and answers how many there are (at most 20). Its length
// is known first, so the digits go straight to their places, two at a time from the right.
[[gnu::always_inline]] inline size_t writeDecimal(char* p, uint64_t value)
{
    if (value < 10) {
        *p = char('0' + value);
        return 1;
    }
    size_t length = decimalLength(value);
    if (value <= UINT32_MAX)
        writeDigitsBefore(p + length, uint32_t(value));
    else
        writeDigitsBefore(p + length, value);
    return length;
}

// The eight decimal digits of n (below 10^8, with leading zeros) as the bytes of a word, first
// digit first: the four-digit halves, their two-digit halves and those pairs' digits are each
// split in every lane of the word at once, with multiplications in place of divisions.
[[gnu::always_inline]] inline uint64_t eightDigits(uint32_t n)
{
    uint64_t halves = (n / 10000) | (uint64_t(n % 10000) << 32);
    uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007FULL;
    uint64_t pairs = (halves - 100 * hundreds) << 16 | hundreds;
    uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000FULL;
    uint64_t digits = (pairs - 10 * tens) << 8 | tens;
    return digits | 0x3030303030303030ULL;
}

// Writes the `count` digits of `value` (below 10^17) at p, a word at a time: up to eight bytes from
// p are written however few the digits are.
[[gnu::always_inline]] inline void writeDigitsOfReal(char* p, uint64_t value, int count)
{
    if (count <= 8) {
        uint64_t word = eightDigits(uint32_t(value)) >> (8 * (8 - count));
        std::memcpy(p, &word, 8);
        return;
    }
    uint64_t high = value / 100000000;
    uint64_t low = eightDigits(uint32_t(value % 100000000));
    if (count <= 16) {
        uint64_t word = eightDigits(uint32_t(high)) >> (8 * (16 - count));
        std::memcpy(p, &word, 8);
    } else {
        *p++ = char('0' + high / 100000000);
        uint64_t word = eightDigits(uint32_t(high % 100000000));
        std::memcpy(p, &word, 8);
    }
    std::memcpy(p + count - 8 - (count > 16), &low, 8);
}

#if defined(__SSE2__)
// Whether the first fifteen of the sixteen bytes at p are five three-byte characters whose lead is
// E1-EC or EE-EF: those take any two continuation bytes, so such a block of text in the scripts of
// China, Japan and Korea is well-formed as a whole. Other leads and anything else are left to the
// check of one character at a time.
[[gnu::always_inline]] inline bool fiveThreeByteCharacters(const unsigned char* p)
{
    const __m128i low = _mm_setr_epi8(char(0xE1), char(0x80), char(0x80), char(0xE1), char(0x80), char(0x80),
        char(0xE1), char(0x80), char(0x80), char(0xE1), char(0x80), char(0x80), char(0xE1), char(0x80), char(0x80), 0);
    const __m128i high
        = _mm_setr_epi8(char(0xEF), char(0xBF), char(0xBF), char(0xEF), char(0xBF), char(0xBF), char(0xEF), char(0xBF),
            char(0xBF), char(0xEF), char(0xBF), char(0xBF), char(0xEF), char(0xBF), char(0xBF), char(0xFF));
    // ED leads the surrogates' encodings unless its next byte is at most 9F: not taken here.
    const __m128i surrogateLead
        = _mm_setr_epi8(char(0xED), 0, 0, char(0xED), 0, 0, char(0xED), 0, 0, char(0xED), 0, 0, char(0xED), 0, 0, 0);
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i inRange = _mm_and_si128(
        _mm_cmpeq_epi8(_mm_max_epu8(block, low), block), _mm_cmpeq_epi8(_mm_min_epu8(block, high), block));
    __m128i taken = _mm_andnot_si128(_mm_cmpeq_epi8(block, surrogateLead), inRange);
    return (_mm_movemask_epi8(taken) & 0x7FFF) == 0x7FFF;
}

// The same for sixteen bytes, one bit a byte.
[[gnu::always_inline]] inline uint32_t attentionBytes16(__m128i block, bool slash)
{
    // Compared as signed bytes, those above ASCII are negative: "below a space" takes them with the
    // control characters.
    __m128i t = _mm_or_si128(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20)),
        _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))));
    if (slash)
        t = _mm_or_si128(t, _mm_cmpeq_epi8(block, _mm_set1_epi8('/')));
    return uint32_t(_mm_movemask_epi8(t));
}
#endif

// The output buffer of the thread's last encoding, lent to its next one: a large document then
// writes into pages that are already there instead of growing a fresh buffer every time. A buffer
// past the cap is not kept, so one huge document does not pin its memory for the thread's life.
struct RetainedBuffer {
    static constexpr size_t cap = 4 << 20;
    char* bytes { nullptr };
    size_t capacity { 0 };
    ~RetainedBuffer() { std::free(bytes); }
};
thread_local RetainedBuffer t_retainedBuffer;

// The longest text a real takes, with room for the pieces of a fixed size its digits are copied in.
constexpr size_t maximumRealLength = 48;

class Writer {
public:
    Writer(uint32_t serializeOptions, uint32_t encodeOptions, const JXFormatterBlock* block, ns::Object* delegate,
        const JXFormatterSelector* selector)
        : m_serializeOptions(serializeOptions)
        , m_encodeOptions(encodeOptions)
        , m_block(block)
        , m_delegate(delegate)
        , m_selector(selector)
    {
        // A formatter that encodes while this writer runs finds no buffer to borrow and makes its own.
        m_out = std::exchange(t_retainedBuffer.bytes, nullptr);
        m_capacity = std::exchange(t_retainedBuffer.capacity, 0);
    }

    ~Writer()
    {
        if (m_capacity <= RetainedBuffer::cap && m_capacity > t_retainedBuffer.capacity) {
            std::swap(m_out, t_retainedBuffer.bytes);
            std::swap(m_capacity, t_retainedBuffer.capacity);
        }
        std::free(m_out);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool fail(std::string message)
    {
        if (m_error.empty())
            m_error = std::move(message);
        return false;
    }
    const std::string& error() const { return m_error; }

    bool write(const ns::Value& value)
    {
        const ns::Value* current = &value;
        std::optional<ns::Value> replacement;
        for (;;) {
            switch (current->kind()) {
            case ns::Value::Kind::Null:
                append("null", 4);
                return true;
            case ns::Value::Kind::Bool:
                current->boolValue() ? append("true", 4) : append("false", 5);
                return true;
            case ns::Value::Kind::Integer:
                if (current->isUnsigned())
                    writeUnsigned(current->unsignedIntegerValue());
                else
                    writeInteger(current->integerValue());
                return true;
            case ns::Value::Kind::Real:
                return writeReal(current->doubleValue());
            case ns::Value::Kind::String:
                return writeString(current->string());
            case ns::Value::Kind::Array: {
                const auto& elements = current->array();
                open('[');
                for (size_t i = 0; i < elements.size(); ++i) {
                    if (i)
                        comma();
                    if (!write(elements[i]))
                        return false;
                }
                close(']');
                return true;
            }
            case ns::Value::Kind::Dictionary:
                return writeDictionary(current->dictionary());
            case ns::Value::Kind::Data:
            case ns::Value::Kind::Date:
            case ns::Value::Kind::Object:
                break;
            }
            if (replacement) {
                return fail(ns::format("Unable to serialize object class %s that was returned by the unsupported class "
                                       "formatter.  Original object class was %s.",
                    classNameOf(*current).c_str(), classNameOf(value).c_str()));
            }
            if (m_block && *m_block)
                replacement = (*m_block)(value);
            if (!replacement && m_delegate)
                replacement = (*m_selector)(*m_delegate, value);
            if (!replacement)
                return fail(ns::format("Unable to serialize object class %s.", classNameOf(value).c_str()));
            current = &*replacement;
        }
    }

    bool write(const JXValue& value)
    {
        switch (value.kind()) {
        case JXValue::Kind::Null:
            append("null", 4);
            return true;
        case JXValue::Kind::Bool:
            value.boolValue() ? append("true", 4) : append("false", 5);
            return true;
        case JXValue::Kind::Integer:
            writeInteger(value.integerValue());
            return true;
        case JXValue::Kind::Unsigned:
            writeUnsigned(value.unsignedIntegerValue());
            return true;
        case JXValue::Kind::Real:
            return writeReal(value.doubleValue());
        case JXValue::Kind::String:
            return writeString(value.string());
        case JXValue::Kind::Array: {
            open('[');
            bool first = true;
            for (auto& element : *value.array()) {
                if (!first)
                    comma();
                first = false;
                if (!write(element))
                    return false;
            }
            close(']');
            return true;
        }
        case JXValue::Kind::Dictionary: {
            auto* dictionary = value.dictionary();
            open('{');
            if (m_serializeOptions & JXSerializeOptionPretty) {
                std::vector<const JXDictionaryEntry*> sorted;
                sorted.reserve(dictionary->count());
                for (auto& entry : *dictionary)
                    sorted.push_back(&entry);
                std::sort(sorted.begin(), sorted.end(),
                    [](auto* a, auto* b) { return utf16Less(a->keyView(), b->keyView()); });
                for (size_t i = 0; i < sorted.size(); ++i) {
                    if (i)
                        comma();
                    if (!writeString(sorted[i]->keyView()))
                        return false;
                    colon();
                    if (!write(sorted[i]->object))
                        return false;
                }
            } else {
                bool first = true;
                for (auto& entry : *dictionary) {
                    if (!first)
                        comma();
                    first = false;
                    if (!writeString(entry.keyView()))
                        return false;
                    colon();
                    if (!write(entry.object))
                        return false;
                }
            }
            close('}');
            return true;
        }
        }
        return false;
    }

    bool writeTopLevel(bool isCollection, bool isString, const std::string& name)
    {
        if ((m_encodeOptions & JXEncodeOptionCollectionObj) && !isCollection)
            return fail(
                ns::format("Unable to serialize object class %s, expected a NSArray or NSDictionary.", name.c_str()));
        if ((m_encodeOptions & JXEncodeOptionStringObj) && !isString)
            return fail(ns::format("Unable to serialize object class %s, expected a NSString.", name.c_str()));
        return true;
    }

    // The text written as T (data or a string), or nothing with the error.
    template <typename T> std::optional<T> take(ns::Error* error) const
    {
        if (!m_error.empty()) {
            if (error)
                *error = ns::Error::withDescription(JXErrorDomain, -1, m_error);
            return std::nullopt;
        }
        if constexpr (std::is_same_v<T, ns::Data>)
            return ns::Data(m_out, m_size);
        else
            return std::string(m_out ? m_out : "", m_size);
    }

    ns::ErrorOr<ns::Value> result()
    {
        if (m_error.empty()) {
            switch (m_encodeOptions & JXEncodeOptionAsTypeMask) {
            case JXEncodeOptionAsData:
                return ns::Value(ns::Data(m_out, m_size));
            case JXEncodeOptionAsString:
                return ns::Value(std::string(m_out ? m_out : "", m_size));
            default:
                fail("Unknown encode as type.");
            }
        }
        return ns::Error::withDescription(JXErrorDomain, -1, m_error);
    }

private:
    [[gnu::always_inline]] char* reserve(size_t n)
    {
        if (m_size + n > m_capacity) [[unlikely]]
            grow(n);
        return m_out + m_size;
    }
    [[gnu::noinline]] void grow(size_t n)
    {
        size_t capacity = std::max(m_capacity * 2, m_size + n + 32768);
        auto* grown = static_cast<char*>(std::realloc(m_out, capacity));
        if (!grown)
            throw std::bad_alloc();
        m_out = grown;
        m_capacity = capacity;
    }
    void append(const char* text, size_t n)
    {
        std::memcpy(reserve(n), text, n);
        m_size += n;
    }
    [[gnu::always_inline]] void appendByte(char c)
    {
        *reserve(1) = c;
        ++m_size;
    }

    // The separators run once per value: kept inline, with the pretty layout's line breaks apart.
    [[gnu::noinline]] void newLine()
    {
        char* p = reserve(1 + 2 * size_t(m_depth));
        *p++ = '\n';
        std::memset(p, ' ', 2 * size_t(m_depth));
        m_size += 1 + 2 * size_t(m_depth);
    }
    [[gnu::always_inline]] void open(char bracket)
    {
        appendByte(bracket);
        if (m_serializeOptions & JXSerializeOptionPretty) {
            ++m_depth;
            newLine();
        }
    }
    [[gnu::always_inline]] void close(char bracket)
    {
        if (m_serializeOptions & JXSerializeOptionPretty) {
            --m_depth;
            newLine();
        }
        appendByte(bracket);
    }
    [[gnu::always_inline]] void comma()
    {
        appendByte(',');
        if (m_serializeOptions & JXSerializeOptionPretty)
            newLine();
    }
    [[gnu::always_inline]] void colon()
    {
        if (m_serializeOptions & JXSerializeOptionPretty)
            append(": ", 2);
        else
            appendByte(':');
    }

    void writeInteger(int64_t value)
    {
        char* p = reserve(24);
        if (value < 0) {
            *p = '-';
            m_size += 1 + writeDecimal(p + 1, ~uint64_t(value) + 1);
        } else {
            m_size += writeDecimal(p, uint64_t(value));
        }
    }
    void writeUnsigned(uint64_t value)
    {
        char* p = reserve(24);
        m_size += writeDecimal(p, value);
    }

    bool writeReal(double value)
    {
        if (!std::isfinite(value))
            return fail("Floating point values must be finite.  JSON does not support NaN or Infinity.");
        char* start = reserve(maximumRealLength);
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        constexpr uint64_t exponentBits = 0x7FF0000000000000ULL;
        char* p = start;
        if (!(bits & exponentBits)) {
            // Zero, and the subnormals, which are too rare to be worth a path of their own.
            if (value != 0) {
                m_size += size_t(writeRealByLibrary(start, value) - start);
                return true;
            }
            if (bits >> 63)
                *p++ = '-';
            std::memcpy(p, "0.0", 3);
            m_size += size_t(p + 3 - start);
            return true;
        }
        if (bits >> 63)
            *p++ = '-';
        auto [significand, exponent] = JXShortestReal::of(std::fabs(value));
        // The digits are written where they end up, and any moved afterwards are moved a byte at a
        // time: a wider read of bytes just written in words would wait for the writes to land.
        int count = int(decimalLength(significand));
        int point = count + exponent;
        int scientificExponent = point - 1;
        // The shorter of the plain and the scientific form, the plain one on a tie.
        int plainLength = exponent >= 0 ? point : point > 0 ? count + 1 : 2 - exponent;
        int scientificLength = count + (count > 1) + 2 + (std::abs(scientificExponent) >= 100 ? 3 : 2);
        if (plainLength <= scientificLength) {
            if (exponent >= 0) {
                // An integer at or above 2^53 is written with all its exact digits, as the library
                // does, not as its shortest digits and zeros.
                if (std::fabs(value) >= 9007199254740992.0) {
                    m_size += size_t(writeRealByLibrary(start, value) - start);
                    return true;
                }
                writeDigitsOfReal(p, significand, count);
                std::memset(p + count, '0', 8);
                p += point;
                // A fraction keeps it a real when it is read back.
                std::memcpy(p, ".0", 2);
                p += 2;
            } else if (point > 0) {
                writeDigitsOfReal(p + 1, significand, count);
                for (int i = 0; i < point; ++i)
                    p[i] = p[i + 1];
                p[point] = '.';
                p += count + 1;
            } else {
                // At most three zeros after the point; any more and the scientific form is shorter.
                std::memcpy(p, "0.000", 5);
                p += 2 - point;
                writeDigitsOfReal(p, significand, count);
                p += count;
            }
        } else {
            writeDigitsOfReal(p + 1, significand, count);
            p[0] = p[1];
            p[1] = '.';
            p += count > 1 ? count + 1 : 1;
            *p++ = 'e';
            unsigned magnitude = unsigned(scientificExponent);
            if (scientificExponent < 0) {
                *p++ = '-';
                magnitude = unsigned(-scientificExponent);
            }
            p += writeDecimal(p, magnitude);
        }
        m_size += size_t(p - start);
        return true;
    }

    // The library's shortest text, with the exponent written without '+' or leading zeros and an
    // integer given a fraction.
    static char* writeRealByLibrary(char* start, double value)
    {
        char* end = std::to_chars(start, start + 40, value).ptr;
        char* q = start;
        while (q < end && *q != '.' && *q != 'e')
            ++q;
        if (q == end) {
            // Integral: a fraction keeps it a real when it is read back.
            *end++ = '.';
            *end++ = '0';
        } else {
            while (q < end && *q != 'e')
                ++q;
            if (q < end) {
                // "e+20" and "e-07" become "e20" and "e-7".
                char* digits = q + 1;
                char* out = digits;
                if (*digits == '-')
                    out = ++digits;
                else if (*digits == '+')
                    ++digits;
                while (digits + 1 < end && *digits == '0')
                    ++digits;
                while (digits < end)
                    *out++ = *digits++;
                end = out;
            }
        }
        return end;
    }

    bool writeString(std::string_view text)
    {
        const bool trimQuotes = m_topLevelString && (m_encodeOptions & JXEncodeOptionStringObjTrimQuotes);
        m_topLevelString = false;
        const bool escapeSlash = m_serializeOptions & JXSerializeOptionEscapeForwardSlashes;
        const bool escapeUnicode = m_serializeOptions & JXSerializeOptionEscapeUnicode;
        // Every input byte becomes at most six output bytes (\u00XX, or a UTF-16 pair for four).
        char* start = reserve(text.size() * 6 + 2);
        char* out = start;
        if (!trimQuotes)
            *out++ = '"';
        auto* p = reinterpret_cast<const unsigned char*>(text.data());
        auto* end = p + text.size();
        while (p < end) {
            // A plain run is copied sixteen bytes (then a word) at a time as it is checked: the output
            // has room for sixteen bytes past the end of any run that long.
            uint64_t attention = 0;
#if defined(__SSE2__)
            while (end - p >= 16) {
                __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
                attention = attentionBytes16(block, escapeSlash);
                if (attention)
                    break;
                p += 16;
                out += 16;
            }
            if (attention) {
                size_t plain = size_t(__builtin_ctzll(attention));
                p += plain;
                out += plain;
                attention = 1;
            } else
#endif
            {
                // A short run to the end (the whole of most keys) is checked as two words that may
                // overlap, and copied as it is when neither needs attention.
                size_t rest = size_t(end - p);
                if (rest >= 8 && rest < 16) {
                    uint64_t head, tail;
                    std::memcpy(&head, p, 8);
                    std::memcpy(&tail, end - 8, 8);
                    if (!attentionBytes(head, escapeSlash) && !attentionBytes(tail, escapeSlash)) {
                        std::memcpy(out, &head, 8);
                        std::memcpy(out + rest - 8, &tail, 8);
                        out += rest;
                        break;
                    }
                } else if (rest >= 4 && rest < 8) {
                    uint32_t head, tail;
                    std::memcpy(&head, p, 4);
                    std::memcpy(&tail, end - 4, 4);
                    if (!attentionBytes(uint64_t(tail) << 32 | head, escapeSlash)) {
                        std::memcpy(out, &head, 4);
                        std::memcpy(out + rest - 4, &tail, 4);
                        out += rest;
                        break;
                    }
                }
                while (end - p >= 8) {
                    uint64_t word;
                    std::memcpy(&word, p, 8);
                    std::memcpy(out, &word, 8);
                    attention = attentionBytes(word, escapeSlash);
                    if (attention)
                        break;
                    p += 8;
                    out += 8;
                }
                if (attention) {
                    size_t plain = size_t(__builtin_ctzll(attention)) >> 3;
                    p += plain;
                    out += plain;
                }
            }
            if (!attention) {
                while (p < end && *p < 0x80 && !s_escapes.table[*p] && (*p != '/' || !escapeSlash))
                    *out++ = char(*p++);
                if (p == end)
                    break;
            }
            unsigned char c = *p;
            if (c >= 0x80) {
                if (!escapeUnicode) {
                    // Text in most scripts but Latin is a run of such characters: each is checked and
                    // copied here until the run ends.
                    do {
#if defined(__SSE2__)
                        // The output has room for the sixteenth byte, which the next one overwrites.
                        if (end - p >= 16 && fiveThreeByteCharacters(p)) {
                            _mm_storeu_si128(
                                reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
                            out += 15;
                            p += 15;
                            continue;
                        }
#endif
                        int length = ns::JSONScanner::wellFormedUTF8Length(p, end);
                        if (!length)
                            return fail("An error occurred converting the contents of a NSString to UTF8.");
                        // Copies of a fixed size, which need no call.
                        if (length == 3)
                            std::memcpy(out, p, 3);
                        else if (length == 2)
                            std::memcpy(out, p, 2);
                        else
                            std::memcpy(out, p, 4);
                        out += length;
                        p += length;
                    } while (p < end && *p >= 0x80);
                    continue;
                }
                int length = ns::JSONScanner::wellFormedUTF8Length(p, end);
                if (!length)
                    return fail("An error occurred converting the contents of a NSString to UTF8.");
                uint32_t codePoint = length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
                for (int k = 1; k < length; ++k)
                    codePoint = (codePoint << 6) | (p[k] & 0x3F);
                if (codePoint <= 0xFFFF) {
                    out += std::snprintf(out, 7, "\\u%4.4x", codePoint);
                } else {
                    out += std::snprintf(out, 7, "\\u%4.4x", 0xD7C0 + (codePoint >> 10));
                    out += std::snprintf(out, 7, "\\u%4.4x", 0xDC00 + (codePoint & 0x3FF));
                }
                p += length;
                continue;
            }
            *out++ = '\\';
            char escape = s_escapes.table[c];
            if (c == '/') {
                *out++ = '/';
            } else if (escape == 'u') {
                static constexpr char hex[] = "0123456789abcdef";
                *out++ = 'u';
                *out++ = '0';
                *out++ = '0';
                *out++ = hex[c >> 4];
                *out++ = hex[c & 15];
            } else {
                *out++ = escape;
            }
            ++p;
        }
        if (!trimQuotes)
            *out++ = '"';
        m_size += size_t(out - start);
        return true;
    }

    bool writeDictionary(const ns::Dictionary& dictionary)
    {
        open('{');
        std::vector<const ns::Dictionary::Entry*> order;
        order.reserve(dictionary.size());
        for (auto& entry : dictionary)
            order.push_back(&entry);
        if (m_serializeOptions & JXSerializeOptionPretty)
            std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return utf16Less(a->first, b->first); });
        for (size_t i = 0; i < order.size(); ++i) {
            if (i)
                comma();
            if (!writeString(order[i]->first))
                return false;
            colon();
            if (!write(order[i]->second))
                return false;
        }
        close('}');
        return true;
    }

public:
    bool m_topLevelString { false };

private:
    uint32_t m_serializeOptions;
    uint32_t m_encodeOptions;
    const JXFormatterBlock* m_block;
    ns::Object* m_delegate;
    const JXFormatterSelector* m_selector;
    char* m_out { nullptr };
    size_t m_size { 0 };
    size_t m_capacity { 0 };
    uint32_t m_depth { 0 };
    std::string m_error;
};

uint32_t categoryOptions(const ns::Value& value, uint32_t resultKind)
{
    return resultKind | (value.isString() ? JXEncodeOptionStringObj : JXEncodeOptionCollectionObj);
}

template <typename T> std::optional<T> unwrap(ns::ErrorOr<ns::Value> result, ns::Error* error)
{
    if (result.isError()) {
        if (error)
            *error = result.error();
        return std::nullopt;
    }
    if constexpr (std::is_same_v<T, ns::Data>)
        return result.value().data();
    else
        return result.value().string();
}

// The class a decoded value stands for, as errors name it.
const char* classNameOf(const JXValue& object)
{
    return object.isArray()     ? "JXArray"
        : object.isDictionary() ? "JXDictionary"
        : object.isString()     ? "NSString"
        : object.isNull()       ? "NSNull"
                                : "NSNumber";
}

// The top-level object (a platform value or a decoded one), unless the encode options refuse its
// kind.
template <typename Object> void writeDocument(Writer& writer, const Object& object, const std::string& name)
{
    try {
        if (writer.writeTopLevel(object.isArray() || object.isDictionary(), object.isString(), name)) {
            writer.m_topLevelString = object.isString();
            writer.write(object);
        }
    } catch (const std::bad_alloc&) {
        writer.fail("Unable to resize temporary buffer.");
    }
}

// A decoded tree's collection as text, taken straight from the writer's buffer.
template <typename T>
std::optional<T> encodeCollection(
    const JXValue& collection, uint32_t serializeOptions, uint32_t resultKind, ns::Error* error)
{
    Writer writer(serializeOptions, resultKind | JXEncodeOptionCollectionObj, nullptr, nullptr, nullptr);
    writeDocument(writer, collection, classNameOf(collection));
    return writer.take<T>(error);
}

} // namespace

ns::ErrorOr<ns::Value> JXSerializer::serializeObject(const ns::Value& object, uint32_t serializeOptions,
    uint32_t encodeOptions, const JXFormatterBlock& block, ns::Object* delegate, const JXFormatterSelector& selector)
{
    if (delegate && !selector)
        throw ns::Exception(
            ns::NSInvalidArgumentException, "The delegate argument is not NULL, but the selector argument is NULL.");
    Writer writer(serializeOptions, encodeOptions, &block, delegate, &selector);
    writeDocument(writer, object, classNameOf(object));
    return writer.result();
}

ns::ErrorOr<ns::Value> JXSerializer::serializeObject(
    const JXValue& object, uint32_t serializeOptions, uint32_t encodeOptions)
{
    Writer writer(serializeOptions, encodeOptions, nullptr, nullptr, nullptr);
    writeDocument(writer, object, classNameOf(object));
    return writer.result();
}

std::optional<ns::Data> JSONData(const ns::Value& value)
{
    return unwrap<ns::Data>(
        JXSerializer::serializeObject(value, 0, categoryOptions(value, JXEncodeOptionAsData)), nullptr);
}

std::optional<ns::Data> JSONDataWithOptions(const ns::Value& collection, uint32_t serializeOptions, ns::Error* error)
{
    return unwrap<ns::Data>(
        JXSerializer::serializeObject(collection, serializeOptions, JXEncodeOptionAsData | JXEncodeOptionCollectionObj),
        error);
}

std::optional<ns::Data> JSONDataWithOptions(
    const std::string& string, uint32_t serializeOptions, bool includeQuotes, ns::Error* error)
{
    uint32_t encode = JXEncodeOptionAsData | JXEncodeOptionStringObj
        | (includeQuotes ? 0u : uint32_t(JXEncodeOptionStringObjTrimQuotes));
    return unwrap<ns::Data>(JXSerializer::serializeObject(ns::Value(string), serializeOptions, encode), error);
}

std::optional<ns::Data> JSONDataWithOptions(
    const ns::Value& collection, uint32_t serializeOptions, const JXFormatterBlock& block, ns::Error* error)
{
    return unwrap<ns::Data>(JXSerializer::serializeObject(collection, serializeOptions,
                                JXEncodeOptionAsData | JXEncodeOptionCollectionObj, block),
        error);
}

std::optional<ns::Data> JSONDataWithOptions(const ns::Value& collection, uint32_t serializeOptions,
    ns::Object* delegate, const JXFormatterSelector& selector, ns::Error* error)
{
    return unwrap<ns::Data>(JXSerializer::serializeObject(collection, serializeOptions,
                                JXEncodeOptionAsData | JXEncodeOptionCollectionObj, {}, delegate, selector),
        error);
}

std::optional<std::string> JSONString(const ns::Value& value)
{
    return unwrap<std::string>(
        JXSerializer::serializeObject(value, 0, categoryOptions(value, JXEncodeOptionAsString)), nullptr);
}

std::optional<std::string> JSONStringWithOptions(
    const ns::Value& collection, uint32_t serializeOptions, ns::Error* error)
{
    return unwrap<std::string>(JXSerializer::serializeObject(
                                   collection, serializeOptions, JXEncodeOptionAsString | JXEncodeOptionCollectionObj),
        error);
}

std::optional<std::string> JSONStringWithOptions(
    const std::string& string, uint32_t serializeOptions, bool includeQuotes, ns::Error* error)
{
    uint32_t encode = JXEncodeOptionAsString | JXEncodeOptionStringObj
        | (includeQuotes ? 0u : uint32_t(JXEncodeOptionStringObjTrimQuotes));
    return unwrap<std::string>(JXSerializer::serializeObject(ns::Value(string), serializeOptions, encode), error);
}

std::optional<std::string> JSONStringWithOptions(
    const ns::Value& collection, uint32_t serializeOptions, const JXFormatterBlock& block, ns::Error* error)
{
    return unwrap<std::string>(JXSerializer::serializeObject(collection, serializeOptions,
                                   JXEncodeOptionAsString | JXEncodeOptionCollectionObj, block),
        error);
}

std::optional<std::string> JSONStringWithOptions(const ns::Value& collection, uint32_t serializeOptions,
    ns::Object* delegate, const JXFormatterSelector& selector, ns::Error* error)
{
    return unwrap<std::string>(JXSerializer::serializeObject(collection, serializeOptions,
                                   JXEncodeOptionAsString | JXEncodeOptionCollectionObj, {}, delegate, selector),
        error);
}

std::optional<ns::Data> JSONData(const JXValue& value) { return JSONDataWithOptions(value, 0); }

std::optional<ns::Data> JSONDataWithOptions(const JXValue& collection, uint32_t serializeOptions, ns::Error* error)
{
    return encodeCollection<ns::Data>(collection, serializeOptions, JXEncodeOptionAsData, error);
}

std::optional<std::string> JSONString(const JXValue& value) { return JSONStringWithOptions(value, 0); }

std::optional<std::string> JSONStringWithOptions(const JXValue& collection, uint32_t serializeOptions, ns::Error* error)
{
    return encodeCollection<std::string>(collection, serializeOptions, JXEncodeOptionAsString, error);
}
