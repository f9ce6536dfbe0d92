/*
 * Turns XML property-list text into a Value tree and a Value tree back into XML. Reading is a
 * recursive descent: read() checks the input size, then Reader moves one position through the
 * text, recursing for containers and handing an element's text to the parser for its kind. A
 * budget and a depth limit bound the read, and the first error ends it. Writing converts the tree
 * to library nodes with toPlist() and lets the library print them, so an unsupported value fails
 * before any output exists.
 */
#include "ns/XMLPropertyList.h"

#include "ns/String.h"

#include "ns/BinaryPropertyList.h"

#include <plist/plist.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

namespace ns {

namespace {

    // Flat charge added to each spend() call, so elements without text use up the budget too.
    constexpr size_t kNodeCost = 16;

    bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    bool isNameChar(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':'
            || c == '-' || c == '.';
    }

    // Days from 1970-01-01 to a civil date of the proleptic Gregorian calendar.
    int64_t daysFromCivil(int64_t y, unsigned m, unsigned d)
    {
        // Counts years from March, which puts the leap day last: 2001-01-01 is handled as month 10
        // of the year 2000.
        y -= m <= 2;
        // Rounds down for negative years too, keeping yoe within 0 to 399: year -1 gives era -1
        // and yoe 399.
        const int64_t era = (y >= 0 ? y : y - 399) / 400;
        const auto yoe = unsigned(y - era * 400);
        // Day of the March-based year, with 1 March as 0. Months start at 0, 31, 61, 92 and so on;
        // 1 January gives (153 * 10 + 2) / 5 = 306.
        const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
        const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        // 400 years have 146097 days, and 719468 moves day zero to 1970-01-01. For 2001-01-01: 5 *
        // 146097 + 306 - 719468 = 11323.
        return era * 146097 + int64_t(doe) - 719468;
    }

    // Parser for a single run() call. The methods share m_pos, and each leaves it just past what
    // it consumed; after an error the position is of no further use, since callers give up.
    class Reader {
    public:
        Reader(std::string_view text, const PropertyListLimits& limits)
            : m_text(text)
            , m_limits(limits)
        {
        }

        // Accepts a root value with or without the plist wrapper. Inside the wrapper only one
        // value may stand: closeTag() is called right after it, so a second value fails as a
        // missing closing tag.
        ErrorOr<Value> run()
        {
            if (m_text.starts_with("\xEF\xBB\xBF"))
                m_pos = 3;
            NS_TRY(skipMisc());
            Tag tag = NS_TRY(openTag());
            Value result;
            if (tag.name == "plist") {
                if (tag.selfClosing)
                    return error("The property list is empty.");
                NS_TRY(skipMisc());
                result = NS_TRY(value(NS_TRY(openTag()), 0));
                NS_TRY(skipMisc());
                NS_TRY(closeTag("plist"));
            } else {
                result = NS_TRY(value(tag, 0));
            }
            NS_TRY(skipMisc());
            if (m_pos != m_text.size())
                return error("The property list has content after its end.");
            return result;
        }

    private:
        // A start tag already consumed. The name points into the input text and is valid only as
        // long as that text.
        struct Tag {
            std::string_view name;
            bool selfClosing { false };
        };

        static Error error(std::string description) { return propertyListReadError(std::move(description)); }

        // Needs m_pos to be at most the size of the text, because substr() throws beyond the end.
        bool at(std::string_view s) const { return m_text.substr(m_pos).starts_with(s); }

        ErrorOr<void> skipPast(std::string_view terminator)
        {
            size_t end = m_text.find(terminator, m_pos);
            if (end == std::string_view::npos)
                return error("The property list ends inside markup.");
            m_pos = end + terminator.size();
            return {};
        }

        // White space, comments, processing instructions and the document type.
        ErrorOr<void> skipMisc()
        {
            while (true) {
                while (m_pos < m_text.size() && isXMLSpace(m_text[m_pos]))
                    ++m_pos;
                if (at("<!--")) {
                    // Steps over the opener before searching, or its own dashes followed by >
                    // would count as the comment's end.
                    m_pos += 4;
                    NS_TRY(skipPast("-->"));
                } else if (at("<?")) {
                    m_pos += 2;
                    NS_TRY(skipPast("?>"));
                } else if (at("<!DOCTYPE")) {
                    m_pos += 9;
                    NS_TRY(skipPast(">"));
                } else {
                    return {};
                }
            }
        }

        ErrorOr<Tag> openTag()
        {
            // Refusing closing tags here is what reports a wrapper without a value or a key
            // without one.
            if (!at("<") || at("</"))
                return error("The property list has text where an element was expected.");
            ++m_pos;
            size_t start = m_pos;
            while (m_pos < m_text.size() && isNameChar(m_text[m_pos]))
                ++m_pos;
            Tag tag { m_text.substr(start, m_pos - start) };
            if (tag.name.empty())
                return error("The property list has an element without a name.");
            // Attributes are ignored, but a quoted ">" must not end the tag.
            char quote = 0;
            for (; m_pos < m_text.size(); ++m_pos) {
                char c = m_text[m_pos];
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    tag.selfClosing = m_text[m_pos - 1] == '/';
                    ++m_pos;
                    return tag;
                }
            }
            return error("The property list ends inside a tag.");
        }

        ErrorOr<void> closeTag(std::string_view name)
        {
            if (!at("</"))
                return error("The property list misses a closing tag.");
            m_pos += 2;
            // Compares only the start of the name; the > demanded below makes the match exact, so
            // string2 does not close a string element.
            if (!at(name))
                return error("The property list's closing tag does not match.");
            m_pos += name.size();
            while (m_pos < m_text.size() && isXMLSpace(m_text[m_pos]))
                ++m_pos;
            if (!at(">"))
                return error("The property list's closing tag does not match.");
            ++m_pos;
            return {};
        }

        ErrorOr<void> spend(size_t bytes)
        {
            // m_spent stays at or below the limit, so the subtraction cannot wrap. With a limit of
            // 100 and 80 spent, 4 more bytes fit (16 + 4 = 20) and 5 do not.
            if (bytes > m_limits.maxMaterializedBytes || kNodeCost + bytes > m_limits.maxMaterializedBytes - m_spent)
                return error("The property list expands beyond the reader's limit.");
            m_spent += kNodeCost + bytes;
            return {};
        }

        // Expects m_pos on the ampersand and leaves it after the semicolon. Entities cannot be
        // defined by the document, so one reference adds a single character at most.
        ErrorOr<void> entity(std::string& out)
        {
            size_t end = m_text.find(';', m_pos);
            // Allows 11 characters between ampersand and semicolon, enough for #x10FFFF, so a
            // stray ampersand is not paired with a distant semicolon.
            if (end == std::string_view::npos || end - m_pos > 12)
                return error("The property list has a malformed entity.");
            std::string_view name = m_text.substr(m_pos + 1, end - m_pos - 1);
            m_pos = end + 1;
            if (name == "lt")
                out += '<';
            else if (name == "gt")
                out += '>';
            else if (name == "amp")
                out += '&';
            else if (name == "quot")
                out += '"';
            else if (name == "apos")
                out += '\'';
            else if (name.starts_with('#') && name.size() > 1) {
                bool hex = name[1] == 'x' || name[1] == 'X';
                std::string_view digits = name.substr(hex ? 2 : 1);
                uint32_t c = 0;
                auto r = std::from_chars(digits.data(), digits.data() + digits.size(), c, hex ? 16 : 10);
                // from_chars() stops at the first non-digit, so the end pointer is tested too: #65
                // gives A, #65z is refused. Surrogates and values past 10FFFF have no valid UTF-8
                // form.
                if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() || c == 0
                    || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
                    return error("The property list has an invalid character reference.");
                appendUtf8(out, char32_t(c));
            } else {
                return error("The property list has an unknown entity.");
            }
            return {};
        }

        // Character data up to the element's closing tag, with entities and CDATA sections resolved.
        ErrorOr<std::string> text(const Tag& tag)
        {
            // Pieces are joined without separators, so a comment between a and b leaves ab. White
            // space is kept; the parsers that do not want it drop it themselves.
            std::string out;
            if (tag.selfClosing)
                return out;
            while (true) {
                if (m_pos >= m_text.size())
                    return error("The property list ends inside an element.");
                char c = m_text[m_pos];
                if (c == '&') {
                    NS_TRY(entity(out));
                } else if (c == '<') {
                    if (at("<![CDATA[")) {
                        size_t start = m_pos + 9;
                        size_t end = m_text.find("]]>", start);
                        if (end == std::string_view::npos)
                            return error("The property list ends inside a CDATA section.");
                        out.append(m_text.substr(start, end - start));
                        m_pos = end + 3;
                    } else if (at("<!--")) {
                        m_pos += 4;
                        NS_TRY(skipPast("-->"));
                    } else {
                        // Any other markup must be this element's own closing tag, so a child
                        // element inside text is an error.
                        NS_TRY(closeTag(tag.name));
                        return out;
                    }
                } else {
                    size_t end = m_text.find_first_of("<&", m_pos);
                    if (end == std::string_view::npos)
                        end = m_text.size();
                    out.append(m_text.substr(m_pos, end - m_pos));
                    m_pos = end;
                }
                // Stops oversized text early, since spend() is charged only after the whole
                // element has been read.
                if (out.size() > m_limits.maxMaterializedBytes)
                    return error("The property list expands beyond the reader's limit.");
            }
        }

        static std::string_view trimmed(std::string_view s)
        {
            while (!s.empty() && isXMLSpace(s.front()))
                s.remove_prefix(1);
            while (!s.empty() && isXMLSpace(s.back()))
                s.remove_suffix(1);
            return s;
        }

        // Parses the magnitude apart from its sign, so one uint64_t covers the signed range and
        // the upper unsigned half. The prefix is looked for after the sign: -0x10 is -16.
        static ErrorOr<Value> integer(std::string_view s)
        {
            s = trimmed(s);
            bool negative = false;
            if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
                negative = s[0] == '-';
                s.remove_prefix(1);
            }
            int base = 10;
            if (s.starts_with("0x") || s.starts_with("0X")) {
                base = 16;
                s.remove_prefix(2);
            }
            uint64_t magnitude = 0;
            auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
            if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
                return error("The property list has a malformed integer.");
            if (negative) {
                // The negative side reaches one further: magnitude 9223372036854775808 is allowed,
                // and 0 - magnitude wraps to the bits of the smallest int64_t.
                if (magnitude > uint64_t(std::numeric_limits<int64_t>::max()) + 1)
                    return error("The property list has an integer out of range.");
                return Value(int64_t(0 - magnitude));
            }
            // Only numbers too large for int64_t stay unsigned, so isUnsigned() is false for 5.
            if (magnitude > uint64_t(std::numeric_limits<int64_t>::max()))
                return Value(magnitude);
            return Value(int64_t(magnitude));
        }

        static ErrorOr<Value> real(std::string_view s)
        {
            s = trimmed(s);
            bool negative = false;
            if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
                negative = s[0] == '-';
                s.remove_prefix(1);
            }
            // from_chars() accepts a leading minus itself, so a second sign, as in +-1, must be
            // caught before the call.
            if (s.empty() || s[0] == '-' || s[0] == '+')
                return error("The property list has a malformed real.");
            double d = 0;
            auto r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
            if (r.ptr != s.data() + s.size() || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
                return error("The property list has a malformed real.");
            // from_chars() leaves d unchanged when the result is out of range, so it is chosen
            // here: 1e400 gives infinity, 1e-400 zero.
            if (r.ec == std::errc::result_out_of_range) {
                // Overflow becomes infinity, underflow zero, as strtod answers.
                bool large = s.find_first_of("eE") != std::string_view::npos && s[s.find_first_of("eE") + 1] != '-';
                d = large ? std::numeric_limits<double>::infinity() : 0.0;
            }
            return Value(negative ? -d : d);
        }

        // "2001-01-01T00:00:00Z", the one form property lists write.
        static ErrorOr<Value> date(std::string_view s)
        {
            s = trimmed(s);
            // Succeeds only when all width characters are digits: a short run ends early, and an
            // unsigned target takes no sign.
            auto number = [&](size_t at, size_t width, unsigned& out) {
                auto r = std::from_chars(s.data() + at, s.data() + at + width, out);
                return r.ec == std::errc() && r.ptr == s.data() + at + width;
            };
            unsigned year, month, day, hour, minute, second;
            // The order matters: the size test makes the fixed positions valid, and each number is
            // read before its range is compared, as the variables start unset. Second 60 counts as
            // the start of the next minute.
            if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':'
                || s[19] != 'Z' || !number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day)
                || !number(11, 2, hour) || !number(14, 2, minute) || !number(17, 2, second) || month < 1 || month > 12
                || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
                return error("The property list has a malformed date.");
            // Both counts start in 1970, so the difference is days since 2001-01-01, negative
            // before it. 2001-01-02T00:00:01Z gives 1 day, hence 86401 seconds.
            int64_t days = daysFromCivil(year, month, day) - daysFromCivil(2001, 1, 1);
            return Value(Date(double(days) * 86400.0 + hour * 3600.0 + minute * 60.0 + second));
        }

        // Gathers six bits per character and emits three bytes for every four characters: QUJD
        // gives 65, 66, 67. White space is skipped wherever it stands, so wrapped lines are fine.
        static ErrorOr<Value> data(std::string_view s)
        {
            std::vector<uint8_t> out;
            out.reserve(s.size() / 4 * 3);
            uint32_t group = 0;
            int count = 0;
            bool padded = false;
            for (char c : s) {
                int v;
                if (c >= 'A' && c <= 'Z')
                    v = c - 'A';
                else if (c >= 'a' && c <= 'z')
                    v = c - 'a' + 26;
                else if (c >= '0' && c <= '9')
                    v = c - '0' + 52;
                else if (c == '+')
                    v = 62;
                else if (c == '/')
                    v = 63;
                else if (c == '=') {
                    // Padding is neither required nor counted: QQ and QQ== give the same byte.
                    padded = true;
                    continue;
                } else if (isXMLSpace(c))
                    continue;
                else
                    return error("The property list's data holds a character outside base64.");
                if (padded)
                    return error("The property list's data continues after its padding.");
                group = group << 6 | uint32_t(v);
                if (++count == 4) {
                    out.push_back(uint8_t(group >> 16));
                    out.push_back(uint8_t(group >> 8));
                    out.push_back(uint8_t(group));
                    group = 0;
                    count = 0;
                }
            }
            if (count == 1)
                return error("The property list's data is truncated.");
            // Two characters hold 12 bits, of which the top 8 are kept: QQ is 16 * 64 + 16 = 1040,
            // and 1040 >> 4 = 65.
            if (count == 2)
                out.push_back(uint8_t(group >> 4));
            // Three characters hold 18 bits, two bytes and 2 spare bits: QUI is 66824, which gives
            // 65 and 66.
            if (count == 3) {
                out.push_back(uint8_t(group >> 10));
                out.push_back(uint8_t(group >> 2));
            }
            return Value(Data(std::move(out)));
        }

        // Reads the rest of an element whose start tag the caller has consumed, closing tag
        // included. The root has depth 0 and each container adds one, so a depth equal to maxDepth
        // is still accepted.
        ErrorOr<Value> value(const Tag& tag, size_t depth)
        {
            if (depth > m_limits.maxDepth)
                return error("The property list is nested too deeply.");
            // Charged before the element is built. Elements with text pay again below, so the
            // string abc costs 16 + 16 + 3 = 35.
            NS_TRY(spend(0));
            std::string_view name = tag.name;
            if (name == "dict") {
                Dictionary dictionary;
                if (tag.selfClosing)
                    return Value(std::move(dictionary));
                while (true) {
                    NS_TRY(skipMisc());
                    if (at("</")) {
                        NS_TRY(closeTag("dict"));
                        return Value(std::move(dictionary));
                    }
                    Tag keyTag = NS_TRY(openTag());
                    if (keyTag.name != "key")
                        return error("A dictionary entry has no key.");
                    std::string key = NS_TRY(text(keyTag));
                    if (!isValidUtf8(key))
                        return error("A dictionary key is not valid UTF-8.");
                    NS_TRY(spend(key.size()));
                    NS_TRY(skipMisc());
                    Value element = NS_TRY(value(NS_TRY(openTag()), depth + 1));
                    // The text may repeat a key, so set() is needed: a=1, b=2, a=3 gives a=3, b=2.
                    dictionary.set(std::move(key), std::move(element));
                }
            }
            if (name == "array") {
                Array array;
                if (tag.selfClosing)
                    return Value(std::move(array));
                while (true) {
                    NS_TRY(skipMisc());
                    if (at("</")) {
                        NS_TRY(closeTag("array"));
                        return Value(std::move(array));
                    }
                    array.push_back(NS_TRY(value(NS_TRY(openTag()), depth + 1)));
                }
            }
            if (name == "true" || name == "false") {
                // The closing tag must follow at once; closeTag() skips no white space before it.
                if (!tag.selfClosing)
                    NS_TRY(closeTag(name));
                return Value(name == "true");
            }
            std::string content = NS_TRY(text(tag));
            NS_TRY(spend(content.size()));
            if (name == "string") {
                // text() copies input bytes unchecked. The other kinds need no such test, as their
                // parsers refuse non-ASCII bytes.
                if (!isValidUtf8(content))
                    return error("A string is not valid UTF-8.");
                return Value(std::move(content));
            }
            if (name == "integer")
                return integer(content);
            if (name == "real")
                return real(content);
            if (name == "date")
                return date(content);
            if (name == "data")
                return data(content);
            return error("The property list has an element of an unknown kind.");
        }

        // Not owned, like the limits: both must outlive the Reader. Returned strings are copies.
        std::string_view m_text;
        const PropertyListLimits& m_limits;
        size_t m_pos { 0 };
        size_t m_spent { 0 };
    };

    // plist_t is an untyped pointer, hence the unique_ptr to void. Freeing a container frees its
    // children, so an early return from toPlist() releases a half-built tree.
    struct PlistDeleter {
        void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
    };
    using PlistPtr = std::unique_ptr<void, PlistDeleter>;

    // The property-list library keeps dates as whole 32-bit seconds and integers as signed 64-bit
    // values; values it cannot express are refused rather than written wrongly.
    ErrorOr<PlistPtr> toPlist(const Value& value, size_t depth)
    {
        // Bounds the recursion, so a very deep tree gives an error instead of exhausting the
        // stack.
        if (depth > 512)
            return propertyListWriteError("The property list is nested too deeply to write.");
        switch (value.kind()) {
        case Value::Kind::Null:
            return propertyListWriteError("Null is not a property-list kind.");
        case Value::Kind::Bool:
            return PlistPtr(plist_new_bool(value.boolValue()));
        case Value::Kind::Integer:
            // Cast to 64 bits, 9223372036854775808 has the same bits as the smallest int64_t, so
            // it is refused first.
            if (value.isUnsigned() && value.unsignedIntegerValue() > uint64_t(std::numeric_limits<int64_t>::max()))
                return propertyListWriteError("An integer beyond the signed 64-bit range cannot be written as XML.");
            return PlistPtr(plist_new_uint(uint64_t(value.integerValue())));
        case Value::Kind::Real:
            return PlistPtr(plist_new_real(value.doubleValue()));
        case Value::Kind::String:
            // The library sees a C string, so text after an embedded NUL would be lost without an
            // error.
            if (value.string().find('\0') != std::string::npos || !isValidUtf8(value.string()))
                return propertyListWriteError("A string cannot be written as XML.");
            return PlistPtr(plist_new_string(value.string().c_str()));
        case Value::Kind::Data:
            return PlistPtr(plist_new_data(reinterpret_cast<const char*>(value.data().bytes()), value.data().length()));
        case Value::Kind::Date: {
            double t = value.date().timeIntervalSinceReferenceDate();
            // Rounds down so that the fraction is not negative before 2001: -1.25 becomes second
            // -2 plus 750000 microseconds.
            double seconds = std::floor(t);
            // Must precede the casts, which are undefined outside int32_t. NaN would pass both
            // comparisons, hence isfinite().
            if (!std::isfinite(t) || seconds < std::numeric_limits<int32_t>::min()
                || seconds > std::numeric_limits<int32_t>::max())
                return propertyListWriteError("A date out of range cannot be written as XML.");
            // Rounding can reach a full second, as 0.9999996 gives 1000000; it is held at 999999
            // instead of carrying into the seconds.
            auto microseconds = int32_t(std::lround((t - seconds) * 1e6));
            if (microseconds >= 1000000)
                microseconds = 999999;
            return PlistPtr(plist_new_date(int32_t(seconds), microseconds));
        }
        case Value::Kind::Object: {
            auto uid = value.objectAs<PropertyListUID>();
            if (!uid)
                return propertyListWriteError(
                    "An object of class " + value.object()->className() + " is not a property-list kind.");
            return PlistPtr(plist_new_uid(uid->value()));
        }
        case Value::Kind::Array: {
            PlistPtr array(plist_new_array());
            for (auto& element : value.array()) {
                auto item = NS_TRY(toPlist(element, depth + 1));
                // The array takes ownership of the node; release() prevents a second free.
                plist_array_append_item(array.get(), item.release());
            }
            return array;
        }
        case Value::Kind::Dictionary: {
            PlistPtr dictionary(plist_new_dict());
            for (auto& [key, element] : value.dictionary()) {
                if (key.find('\0') != std::string::npos || !isValidUtf8(key))
                    return propertyListWriteError("A dictionary key cannot be written as XML.");
                auto item = NS_TRY(toPlist(element, depth + 1));
                plist_dict_set_item(dictionary.get(), key.c_str(), item.release());
            }
            return dictionary;
        }
        }
        return propertyListWriteError("Unknown value kind.");
    }

} // namespace

// Tests one character, after the byte order mark and white space that Reader also skips. Any
// markup passes, so read() may still fail; blank text answers false.
bool XMLPropertyList::looksLikeXML(std::string_view text)
{
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    size_t i = text.find_first_not_of(" \t\r\n");
    return i != std::string_view::npos && text[i] == '<';
}

// The Reader lives only for this call, which lets it refer to the arguments instead of copying
// them.
ErrorOr<Value> XMLPropertyList::read(std::string_view text, const PropertyListLimits& limits)
{
    if (text.size() > limits.maxInputSize)
        return propertyListReadError("The property list is too large.");
    return Reader(text, limits).run();
}

ErrorOr<Data> XMLPropertyList::write(const Value& value)
{
    auto root = NS_TRY(toPlist(value, 0));
    // Starts null, so a conversion that sets nothing is caught by the test below.
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    if (!xml)
        return propertyListWriteError("The property list could not be written.");
    Data out(xml, length);
    plist_to_xml_free(xml);
    return out;
}

} // namespace ns
