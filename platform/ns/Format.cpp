#include "ns/Format.h"

#include "ns/String.h"
#include "ns/Value.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace ns {

// The kind stays Null for a null Value. The other cases must set m_kind together with the member
// they fill, because the accessors do not check it.
FormatArgument::FormatArgument(const Value& value)
    : m_kind(Kind::Null)
{
    switch (value.kind()) {
    case Value::Kind::Null:
        return;
    case Value::Kind::Bool:
        m_kind = Kind::Signed;
        m_signed = value.boolValue() ? 1 : 0;
        return;
    case Value::Kind::Integer:
        // A value above INT64_MAX needs the unsigned kind: 18446744073709551615 would become -1 as
        // int64_t.
        if (value.isUnsigned()) {
            m_kind = Kind::Unsigned;
            m_unsigned = value.unsignedIntegerValue();
        } else {
            m_kind = Kind::Signed;
            m_signed = value.integerValue();
        }
        return;
    case Value::Kind::Real:
        m_kind = Kind::Real;
        m_real = value.doubleValue();
        return;
    case Value::Kind::String:
        m_kind = Kind::Text;
        // m_text is only a view and m_owned stays empty here, so the characters must live
        // elsewhere until formatting is done.
        m_text = value.string();
        return;
    case Value::Kind::Data:
    case Value::Kind::Date:
    case Value::Kind::Array:
    case Value::Kind::Dictionary:
    case Value::Kind::Object:
        m_kind = Kind::Text;
        // The description is a temporary and needs an owner. Behind a shared pointer its address
        // stays fixed, so copies of the argument share one string and m_text remains valid in each
        // of them.
        m_owned = std::make_shared<std::string>(value.description());
        m_text = *m_owned;
        return;
    }
}

// A null pointer prints as (null) under %@ and as 0 under %d. Otherwise description() runs here,
// even if the format never uses the argument.
FormatArgument::FormatArgument(const Object* object)
    : m_kind(object ? Kind::Text : Kind::Null)
{
    if (object) {
        m_owned = std::make_shared<std::string>(object->description());
        m_text = *m_owned;
    }
}

namespace {

    // Widths and precisions beyond this come only from broken or hostile format strings.
    constexpr int kMaxWidth = 4096;

    // None is a state of its own because it cuts integers to 32 bits, whereas Long and the values
    // after it keep all 64.
    enum class Length { None, Char, Short, Long, LongLong, LongDouble, Size };

    // One parsed conversion. A width or precision of -1 means not given, which differs from 0:
    // %.0@ cuts the text to nothing, while %@ prints all of it.
    struct Spec {
        std::string flags;
        int width { -1 };
        int precision { -1 };
        Length length { Length::None };
        char conversion { 0 };
    };

    class Formatter {
    public:
        Formatter(std::string_view format, std::span<const FormatArgument> arguments)
            : m_format(format)
            , m_arguments(arguments)
        {
        }

        std::string run();

    private:
        // Reads a decimal number at m_pos; nothing when there is no digit. Saturates instead of
        // overflowing.
        std::optional<int> readNumber()
        {
            if (m_pos >= m_format.size() || m_format[m_pos] < '0' || m_format[m_pos] > '9')
                return std::nullopt;
            long value = 0;
            while (m_pos < m_format.size() && m_format[m_pos] >= '0' && m_format[m_pos] <= '9') {
                // Clamping after each digit keeps value at INT_MAX or below, so a 64-bit long
                // holds the next product. 99999999999 gives 2147483647.
                value = std::min<long>(value * 10 + (m_format[m_pos] - '0'), std::numeric_limits<int>::max());
                ++m_pos;
            }
            return int(value);
        }

        // "n$" after a number just read: a position (1-based).
        std::optional<size_t> readPosition()
        {
            // The digits may be a width instead, so m_pos goes back unless a $ follows: %12d reads
            // 12 here, and run() reads it again as the width. A 0 is refused, since 0 - 1 would
            // wrap.
            size_t save = m_pos;
            auto number = readNumber();
            if (number && *number > 0 && m_pos < m_format.size() && m_format[m_pos] == '$') {
                ++m_pos;
                return size_t(*number - 1);
            }
            m_pos = save;
            return std::nullopt;
        }

        // Only a fetch without a position moves m_next, so in "%2$@ %@" the second conversion gets
        // the first argument. The result is null when the index is past the end.
        const FormatArgument* argument(std::optional<size_t> position)
        {
            size_t index = position ? *position : m_next++;
            return index < m_arguments.size() ? &m_arguments[index] : nullptr;
        }

        // "*" or "*n$": a width or precision taken from an integer argument.
        std::optional<int> starArgument()
        {
            // Every path below returns a number, 0 for a missing or non-numeric argument, which is
            // why run() dereferences the result unchecked.
            ++m_pos;
            auto position = readPosition();
            const FormatArgument* a = argument(position);
            if (!a)
                return 0;
            switch (a->kind()) {
            case FormatArgument::Kind::Signed:
                // Clamped before the cast to int, so 4294967297 becomes 4096 and not 1.
                return int(std::clamp<int64_t>(a->signedValue(), -kMaxWidth, kMaxWidth));
            case FormatArgument::Kind::Unsigned:
                return int(std::min<uint64_t>(a->unsignedValue(), kMaxWidth));
            case FormatArgument::Kind::Real:
                // NaN would pass through clamp, and casting it to int is undefined, so it gives 0
                // here, as do the infinities.
                return std::isfinite(a->realValue())
                    ? int(std::clamp(a->realValue(), double(-kMaxWidth), double(kMaxWidth)))
                    : 0;
            default:
                return 0;
            }
        }

        void appendPadded(std::string_view text, const Spec&);
        void appendText(const FormatArgument*, const Spec&);
        void appendInteger(const FormatArgument*, const Spec&);
        void appendReal(const FormatArgument*, const Spec&);
        void appendCharacter(const FormatArgument*, const Spec&);
        void appendPointer(const FormatArgument*, const Spec&);
        void appendPrintf(const Spec&, const char* lengthModifier, auto value);

        std::string_view m_format;
        std::span<const FormatArgument> m_arguments;
        size_t m_pos { 0 };
        size_t m_next { 0 };
        std::string m_out;
    };

    // Picks the flags snprintf gets. The apostrophe is dropped, so %'d prints 1234567 without
    // grouping, and repeats are passed once: "--0" becomes "-0".
    std::string cFlags(const Spec& spec, bool numeric)
    {
        std::string out;
        for (char c : spec.flags) {
            if (c == '\'' || (!numeric && c == '0'))
                continue;
            if (out.find(c) == std::string::npos)
                out += c;
        }
        return out;
    }

    // Rebuilds a format such as "%-8.3lld" and leaves digits and padding to snprintf, which cannot
    // check the type of value. The caller must pair them: "ll" with a 64-bit integer, an empty
    // modifier with a double.
    void Formatter::appendPrintf(const Spec& spec, const char* lengthModifier, auto value)
    {
        std::string format = "%" + cFlags(spec, true);
        if (spec.width >= 0)
            format += std::to_string(spec.width);
        if (spec.precision >= 0)
            format += "." + std::to_string(spec.precision);
        format += lengthModifier;
        format += spec.conversion;
        char buffer[512];
        int n = std::snprintf(buffer, sizeof buffer, format.c_str(), value);
        if (n < 0)
            return;
        // n is the full length without the terminator, even when the buffer was too small. At n =
        // 512 the terminator would push out the last character, so 511 is the most taken from
        // here.
        if (size_t(n) < sizeof buffer) {
            m_out.append(buffer, size_t(n));
            return;
        }
        // The extra byte holds the terminator, which resize() removes. The clamps on width and
        // precision limit this to a few thousand characters.
        std::string big(size_t(n) + 1, '\0');
        std::snprintf(big.data(), big.size(), format.c_str(), value);
        big.resize(size_t(n));
        m_out += big;
    }

    void Formatter::appendPadded(std::string_view text, const Spec& spec)
    {
        // Width counts UTF-16 units, not bytes: "é" is two bytes but one unit, so width 4 adds
        // three spaces. Longer text is printed whole, and the comparison keeps the subtraction
        // from wrapping.
        size_t length = spec.width > 0 ? utf16Length(text) : 0;
        size_t pad = spec.width > 0 && size_t(spec.width) > length ? size_t(spec.width) - length : 0;
        bool left = spec.flags.find('-') != std::string::npos;
        if (!left)
            m_out.append(pad, ' ');
        m_out.append(text);
        if (left)
            m_out.append(pad, ' ');
    }

    void Formatter::appendText(const FormatArgument* a, const Spec& spec)
    {
        std::string scratch;
        std::string_view text;
        if (!a || a->kind() == FormatArgument::Kind::Null) {
            text = "(null)";
        } else {
            switch (a->kind()) {
            case FormatArgument::Kind::Text:
                text = a->text();
                break;
            case FormatArgument::Kind::Signed:
                scratch = std::to_string(a->signedValue());
                text = scratch;
                break;
            case FormatArgument::Kind::Unsigned:
                scratch = std::to_string(a->unsignedValue());
                text = scratch;
                break;
            case FormatArgument::Kind::Real:
                scratch = Value(a->realValue()).description();
                text = scratch;
                break;
            case FormatArgument::Kind::Pointer: {
                char buffer[32];
                std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(a->unsignedValue()));
                scratch = buffer;
                text = scratch;
                break;
            }
            case FormatArgument::Kind::Null:
                break;
            }
        }
        // Repaired before the cut, so that the precision is applied to valid UTF-8.
        if (!isValidUtf8(text)) {
            scratch = sanitizedUtf8(text);
            text = scratch;
        }
        if (spec.precision >= 0) {
            // The precision counts UTF-16 units and never splits a character.
            size_t cut = utf8OffsetOfUtf16Index(text, size_t(spec.precision));
            text = text.substr(0, cut);
        }
        appendPadded(text, spec);
    }

    void Formatter::appendInteger(const FormatArgument* a, const Spec& spec)
    {
        // Text under %d prints as text, not as 0. The precision is dropped because it means a
        // minimum of digits here, while appendText() would cut by it: "hello" under %.2d stays
        // whole.
        if (a && (a->kind() == FormatArgument::Kind::Text)) {
            appendText(a, Spec { spec.flags, spec.width, -1, spec.length, 's' });
            return;
        }
        uint64_t bits = 0;
        if (a) {
            switch (a->kind()) {
            case FormatArgument::Kind::Signed:
                bits = uint64_t(a->signedValue());
                break;
            case FormatArgument::Kind::Unsigned:
            case FormatArgument::Kind::Pointer:
                bits = a->unsignedValue();
                break;
            case FormatArgument::Kind::Real: {
                // Casting NaN or an out-of-range double to int64_t is undefined, so those are
                // settled first. The bound is 2^63, one more than int64_t holds, hence >=. Other
                // values lose their fraction: -2.7 gives -2.
                double d = a->realValue();
                if (std::isnan(d))
                    bits = 0;
                else if (d >= 9.2233720368547758e18)
                    bits = uint64_t(std::numeric_limits<int64_t>::max());
                else if (d <= -9.2233720368547758e18)
                    bits = uint64_t(std::numeric_limits<int64_t>::min());
                else
                    bits = uint64_t(int64_t(d));
                break;
            }
            case FormatArgument::Kind::Null:
            case FormatArgument::Kind::Text:
                break;
            }
        }
        bool isSigned = spec.conversion == 'd' || spec.conversion == 'i';
        // The argument is read at the width the length modifier names, as the C library would.
        switch (spec.length) {
        // The inner cast narrows, and widening back extends the sign or fills with zeros: 200 is
        // 0xC8, which gives -56 under %hhd and 200 under %hhu.
        case Length::Char:
            bits = isSigned ? uint64_t(int64_t(int8_t(bits))) : uint64_t(uint8_t(bits));
            break;
        case Length::Short:
            bits = isSigned ? uint64_t(int64_t(int16_t(bits))) : uint64_t(uint16_t(bits));
            break;
        case Length::None:
            bits = isSigned ? uint64_t(int64_t(int32_t(bits))) : uint64_t(uint32_t(bits));
            break;
        case Length::Long:
        case Length::LongLong:
        case Length::LongDouble:
        case Length::Size:
            break;
        }
        // The bits are already cut to size, so "ll" matches the 64-bit type passed, whatever
        // modifier the format had.
        if (isSigned)
            appendPrintf(spec, "ll", static_cast<long long>(int64_t(bits)));
        else
            appendPrintf(spec, "ll", static_cast<unsigned long long>(bits));
    }

    void Formatter::appendReal(const FormatArgument* a, const Spec& spec)
    {
        if (a && a->kind() == FormatArgument::Kind::Text) {
            appendText(a, Spec { spec.flags, spec.width, -1, spec.length, 's' });
            return;
        }
        double d = 0;
        if (a) {
            switch (a->kind()) {
            case FormatArgument::Kind::Signed:
                // Integers above 2^53 may round: 9007199254740993 becomes 9007199254740992.
                d = double(a->signedValue());
                break;
            case FormatArgument::Kind::Unsigned:
            case FormatArgument::Kind::Pointer:
                d = double(a->unsignedValue());
                break;
            case FormatArgument::Kind::Real:
                d = a->realValue();
                break;
            case FormatArgument::Kind::Null:
            case FormatArgument::Kind::Text:
                break;
            }
        }
        // The modifier is empty even for %Lf, because d is a double and "L" would make snprintf
        // read a long double.
        appendPrintf(spec, "", d);
    }

    void Formatter::appendCharacter(const FormatArgument* a, const Spec& spec)
    {
        if (a && a->kind() == FormatArgument::Kind::Text) {
            appendText(a, Spec { spec.flags, spec.width, -1, spec.length, 's' });
            return;
        }
        uint64_t code = 0;
        if (a && a->kind() == FormatArgument::Kind::Signed)
            code = uint64_t(a->signedValue());
        else if (a && a->kind() == FormatArgument::Kind::Unsigned)
            code = a->unsignedValue();
        // %c reads an unsigned char; %C and %lc a UTF-16 unit or a code point.
        bool wide = spec.conversion == 'C' || spec.length == Length::Long;
        // A negative signed value is huge as uint64_t, so the wide form turns it into U+FFFD. The
        // narrow form keeps the low byte: 321 is 0x141 and prints as A (0x41).
        char32_t c = wide ? char32_t(code <= 0x10FFFF ? code : 0xFFFD) : char32_t(uint8_t(code));
        std::string text;
        // A zero code, which missing, null and real arguments give too, adds no character, but a
        // width is still filled with spaces.
        if (c != 0)
            appendUtf8(text, c);
        appendPadded(text, spec);
    }

    void Formatter::appendPointer(const FormatArgument* a, const Spec& spec)
    {
        if (a && a->kind() == FormatArgument::Kind::Text) {
            appendText(a, Spec { spec.flags, spec.width, -1, spec.length, 's' });
            return;
        }
        uint64_t bits = 0;
        if (a && (a->kind() == FormatArgument::Kind::Pointer || a->kind() == FormatArgument::Kind::Unsigned))
            bits = a->unsignedValue();
        else if (a && a->kind() == FormatArgument::Kind::Signed)
            bits = uint64_t(a->signedValue());
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(bits));
        appendPadded(buffer, spec);
    }

    std::string Formatter::run()
    {
        m_out.reserve(m_format.size() + 16 * m_arguments.size());
        while (m_pos < m_format.size()) {
            size_t percent = m_format.find('%', m_pos);
            if (percent == std::string_view::npos) {
                m_out.append(m_format.substr(m_pos));
                break;
            }
            m_out.append(m_format.substr(m_pos, percent - m_pos));
            size_t specStart = percent;
            m_pos = percent + 1;

            Spec spec;
            auto position = readPosition();
            while (m_pos < m_format.size()) {
                char c = m_format[m_pos];
                if (c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'') {
                    spec.flags += c;
                    ++m_pos;
                } else {
                    break;
                }
            }
            // Asterisks take their arguments before the value does: "%*.*f" with 8, 2 and 3.14159
            // prints 3.14 behind four spaces.
            if (m_pos < m_format.size() && m_format[m_pos] == '*') {
                int w = *starArgument();
                // A negative width asks for left alignment, as in C: -8 becomes the flag - and
                // width 8.
                if (w < 0) {
                    spec.flags += '-';
                    w = -w;
                }
                spec.width = w;
            } else if (auto w = readNumber()) {
                spec.width = std::min(*w, kMaxWidth);
            }
            if (m_pos < m_format.size() && m_format[m_pos] == '.') {
                ++m_pos;
                if (m_pos < m_format.size() && m_format[m_pos] == '*') {
                    int p = *starArgument();
                    spec.precision = p < 0 ? -1 : p;
                } else {
                    // A point without digits means precision 0, so %.f prints 2.7 as 3.
                    spec.precision = std::min(readNumber().value_or(0), kMaxWidth);
                }
            }
            while (m_pos < m_format.size()) {
                char c = m_format[m_pos];
                if (c == 'h') {
                    // A second h narrows Short to Char, as a second l makes LongLong; otherwise
                    // the last modifier wins.
                    spec.length = spec.length == Length::Short ? Length::Char : Length::Short;
                } else if (c == 'l') {
                    spec.length = spec.length == Length::Long ? Length::LongLong : Length::Long;
                } else if (c == 'q' || c == 'j') {
                    spec.length = Length::LongLong;
                } else if (c == 'L') {
                    spec.length = Length::LongDouble;
                } else if (c == 'z' || c == 't') {
                    spec.length = Length::Size;
                } else {
                    break;
                }
                ++m_pos;
            }
            if (m_pos >= m_format.size()) {
                // A conversion cut off by the end of the format is kept as text.
                m_out.append(m_format.substr(specStart));
                break;
            }
            spec.conversion = m_format[m_pos++];
            switch (spec.conversion) {
            case '%':
                m_out += '%';
                break;
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
            case 'D':
            case 'U':
            case 'O':
                // D, U and O act as ld, lu and lo. They are lowered first because appendInteger()
                // tests for 'd' and the character goes on to snprintf.
                if (spec.conversion == 'D' || spec.conversion == 'U' || spec.conversion == 'O') {
                    spec.conversion = char(spec.conversion - 'A' + 'a');
                    spec.length = Length::Long;
                }
                appendInteger(argument(position), spec);
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                appendReal(argument(position), spec);
                break;
            case 'c':
            case 'C':
                appendCharacter(argument(position), spec);
                break;
            case 's':
            case 'S':
                appendText(argument(position), spec);
                break;
            case '@':
                appendText(argument(position), spec);
                break;
            case 'p':
                appendPointer(argument(position), spec);
                break;
            case 'n':
                // Never writes through an argument; the slot is used up all the same.
                argument(position);
                break;
            // An unknown conversion is copied as written and fetches no value. If its character is
            // the first byte of a multi-byte one, the next pass copies the remaining bytes as
            // literal text, so it comes out whole.
            default:
                m_out.append(m_format.substr(specStart, m_pos - specStart));
                break;
            }
        }
        // A member is not moved implicitly on return. This empties m_out, so a Formatter serves
        // one run.
        return std::move(m_out);
    }

} // namespace

std::string formatArguments(std::string_view format, std::span<const FormatArgument> arguments)
{
    return Formatter(format, arguments).run();
}

} // namespace ns
