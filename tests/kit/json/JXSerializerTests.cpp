/*
 * Checks the text the JSON encoder writes and the errors it gives for values it refuses. Small
 * cases are compared with literals, while large generated sets are compared with an independent
 * writer: std::to_chars for reals, std::to_string for integers and Python's json module for
 * strings and key order. Sets are encoded as one array in a single call, so one wrong element
 * fails the whole comparison. Random inputs come from generators with fixed seeds, and the decoder
 * is used where a test needs a parsed tree.
 */
#include "kit/json/JXSerializer.h"

#include "kit/json/JSONDecoder.h"
#include "kit/json/JXDictionary.h"
#include "ns/Error.h"
#include "ns/Exception.h"
#include "ns/Value.h"
#include "tests/kit/json/JSONTestSupport.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// Returns the message of a failed encoding, or an empty string when encoding succeeded, so
// comparing with an expected message also fails if a bad value was accepted. Domain and code are
// checked here for every failure; callers need only look at the text.
std::string encodeError(const ns::Value& value, uint32_t serializeOptions = 0,
    uint32_t encodeOptions = JXEncodeOptionAsString | JXEncodeOptionCollectionObj, const JXFormatterBlock& block = {})
{
    auto result = JXSerializer::serializeObject(value, serializeOptions, encodeOptions, block);
    if (result.hasValue())
        return "";
    EXPECT_EQ(result.error().domain(), JXErrorDomain);
    EXPECT_EQ(result.error().code(), -1);
    return result.error().localizedDescription();
}

// An object whose class name is known to the tests, so that it can be looked for in error messages
// and in what a formatter returns.
class NamedObject : public ns::Object {
public:
    std::string className() const override { return "QVThing"; }
};

} // namespace

TEST(JXSerializer, CompactAndPretty)
{
    auto list = ns::Value::array({ 1, 2.5, "a" });
    auto data = JSONData(list);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->toString(), "[1,2.5,\"a\"]");
    EXPECT_EQ(JSONStringWithOptions(list, JXSerializeOptionPretty).value_or(""), "[\n  1,\n  2.5,\n  \"a\"\n]");

    // The keys go in as b, then a: compact output keeps that order, while pretty output sorts
    // them.
    auto members = ns::Value::dictionary({ { "b", 1 }, { "a", ns::Value::array({}) } });
    EXPECT_EQ(JSONString(members).value_or(""), "{\"b\":1,\"a\":[]}");
    // An empty container is not shortened in pretty form. Its opening bracket is followed by a
    // line holding only the indent of the inner level, four spaces here, and the closing bracket
    // stands at the outer indent.
    EXPECT_EQ(JSONStringWithOptions(members, JXSerializeOptionPretty).value_or(""),
        "{\n  \"a\": [\n    \n  ],\n  \"b\": 1\n}");

    EXPECT_EQ(JSONString(ns::Value::array({})).value_or(""), "[]");
    EXPECT_EQ(JSONString(ns::Value::dictionary({})).value_or(""), "{}");
    EXPECT_EQ(JSONStringWithOptions(ns::Value::array({}), JXSerializeOptionPretty).value_or(""), "[\n  \n]");
    EXPECT_EQ(JSONStringWithOptions(ns::Value::dictionary({}), JXSerializeOptionPretty).value_or(""), "{\n  \n}");
}

TEST(JXSerializer, Numbers)
{
    // Booleans must not turn into 1 and 0, and the two 64-bit extremes must keep every digit.
    // Reals with whole values keep a fraction or an exponent, so 100.0 does not become 100, and
    // negative zero keeps its sign.
    auto list = ns::Value::array({ true, false, ns::Value(static_cast<unsigned long long>(UINT64_MAX)),
        ns::Value(static_cast<long long>(INT64_MIN)), 0.0, -0.0, 1e20, 1.5e-7, 100.0, 0.1, nullptr });
    EXPECT_EQ(JSONString(list).value_or(""),
        "[true,false,18446744073709551615,-9223372036854775808,0.0,-0.0,1e20,1.5e-7,100.0,0.1,null]");
    for (double bad :
        { std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity() })
        EXPECT_EQ(encodeError(ns::Value::array({ bad })),
            "Floating point values must be finite.  JSON does not support NaN or Infinity.");
}

// Reals are written so that they read back as the same double; Python's json module reads them.
TEST(JXSerializer, RealsReadBackExactly)
{
    // The standard fixes the output of this generator for a given seed, so a failure can be
    // repeated.
    std::mt19937_64 random(7);
    ns::Array reals;
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        // Random bits taken as a double spread over all exponents and both signs, where random
        // decimal values would gather in a few magnitudes.
        uint64_t bits = random();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // A pattern with all exponent bits set is an infinity or a NaN, which the encoder refuses;
        // a single one would make the whole array fail.
        if (!std::isfinite(d))
            continue;
        reals.push_back(d);
        // Sixteen hexadecimal digits and the closing NUL.
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
        expected += hex;
        expected += "\n";
    }
    auto text = JSONString(ns::Value(reals));
    ASSERT_TRUE(text);
    // Python reads a number as a float only if it has a fraction or an exponent, so the assertion
    // catches a real written like an integer. Bit patterns are compared instead of values because
    // 0.0 == -0.0 would hide a lost sign.
    auto fromPython = test::python("import json, struct, sys\n"
                                   "for x in json.loads(sys.stdin.read()):\n"
                                   "    assert isinstance(x, float)\n"
                                   "    print('%016x' % struct.unpack('<Q', struct.pack('<d', x))[0])\n",
        {}, *text);
    EXPECT_EQ(fromPython, expected);
}

namespace {

// The standard library's shortest text for a real, with the exponent's '+' and leading zeros
// dropped and an integer given a fraction: what the encoder writes.
std::string libraryRealText(double value)
{
    char buffer[64];
    // std::to_chars writes no closing NUL, so the text ends at the returned pointer. The shortest
    // form of a double has at most 24 characters, as in -2.2250738585072014e-308, so the buffer is
    // large enough.
    std::string text(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
    size_t e = text.find('e');
    if (e == std::string::npos) {
        // Without an exponent, 100.0 comes from the library as 100 and leaves here as 100.0. The
        // argument has to be finite, as nan would get a fraction too.
        if (text.find('.') == std::string::npos)
            text += ".0";
        return text;
    }
    // The e stays with the mantissa: 1e+20 splits into "1e" and "+20", and 1.5e-07 into "1.5e" and
    // "-07".
    std::string mantissa = text.substr(0, e + 1);
    std::string exponent = text.substr(e + 1);
    if (exponent[0] == '-')
        mantissa += '-';
    // Signs go together with leading zeros, which is why a minus is moved to the mantissa first.
    // "+20" becomes 20, giving 1e20, and "-07" becomes 7, giving 1.5e-7.
    exponent.erase(0, exponent.find_first_not_of("+-0"));
    return mantissa + exponent;
}

// Encodes all the reals as one array and compares it with the library's texts joined by commas. On
// a difference it shows only a short piece of both texts, since the whole array may hold hundreds
// of thousands of numbers.
testing::AssertionResult writtenAsLibraryWrites(const std::vector<double>& reals)
{
    ns::Array values(reals.begin(), reals.end());
    auto text = JSONString(ns::Value(values));
    if (!text)
        return testing::AssertionFailure() << "not encoded";
    std::string expected = "[";
    // Only the opening bracket is there before the first number, so a size above 1 means that a
    // comma is due.
    for (double real : reals)
        expected += (expected.size() > 1 ? "," : "") + libraryRealText(real);
    expected += "]";
    if (*text == expected)
        return testing::AssertionSuccess();
    // With both ends given, std::mismatch stops at the end of the shorter text, so one text being
    // a prefix of the other is reported too.
    size_t at = std::mismatch(text->begin(), text->end(), expected.begin(), expected.end()).first - text->begin();
    // Steps back to the comma before the difference so that the message shows the number from its
    // start, or to the start of the text when there is no such comma. The result is never past the
    // difference, so it is a valid start in both texts.
    size_t from = text->rfind(',', at) == std::string::npos ? 0 : text->rfind(',', at);
    return testing::AssertionFailure() << "differs at byte " << at << ": ours \"" << text->substr(from, 40)
                                       << "\", the library's \"" << expected.substr(from, 40) << "\"";
}

} // namespace

// Every place a real can take: the plain and the scientific form and the tie between them, zeros
// after the point, integers on both sides of 2^53, the edges of every binade (where the neighbour
// below is nearer than the one above), subnormals, the largest and smallest doubles, and random bits.
TEST(JXSerializer, RealsAsTheStandardLibraryWritesThem)
{
    // 9007199254740993 is 2^53 + 1, which a double cannot hold; the literal rounds to
    // 9007199254740992. The product 1e300 * 1e8 is near 1e308 and still finite.
    std::vector<double> reals = { 0.0, -0.0, 1.0, -1.0, 0.1, 0.2, 0.3, 1.5e-7, 100.0, 1e20, 1e21, 1e22, 1e23, 123456.0,
        1234567.0, 0.001, 0.0001234, 0.00001234, 12345678901234567.0, 9007199254740991.0, 9007199254740992.0,
        9007199254740993.0, 18014398509481990.0, 1e300 * 1e8, std::numeric_limits<double>::max(),
        std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::epsilon(), -65.613616999999977, 43.420273000000009 };
    // The range passes both ends of what a double can hold. 1e-325 reads as zero and is kept,
    // 1e309 reads as infinity and is dropped below, and 17976931348623157e292 is the largest
    // double.
    for (int exponent = -325; exponent <= 309; ++exponent) {
        for (const char* digits : { "1", "5", "9", "12", "25", "123", "9999", "1234567", "17976931348623157" }) {
            std::string text = std::string(digits) + "e" + std::to_string(exponent);
            double value = std::strtod(text.c_str(), nullptr);
            if (std::isfinite(value))
                reals.push_back(value);
        }
    }
    // Stops before 2047, the exponent field of infinities and NaNs. Zero is included and gives
    // zero itself and the subnormals.
    for (uint64_t biased = 0; biased < 2047; ++biased) {
        // The power of two that opens the binade, the two doubles after it, the last one before
        // the next binade, and the middle.
        for (uint64_t fraction :
            { uint64_t(0), uint64_t(1), uint64_t(2), (uint64_t(1) << 52) - 1, uint64_t(1) << 51 }) {
            uint64_t bits = biased << 52 | fraction;
            double value;
            std::memcpy(&value, &bits, sizeof value);
            reals.push_back(value);
            reals.push_back(-value);
        }
    }
    std::mt19937_64 random(11);
    for (int i = 0; i < 100000; ++i) {
        uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (std::isfinite(value))
            reals.push_back(value);
        // Shifting by 0 to 63 places gives integers of every size, of both signs, instead of
        // nearly all having 18 or 19 digits.
        reals.push_back(double(int64_t(random()) >> (random() % 64)));
        // Quotients of small integers give ordinary magnitudes that often need many digits. The
        // added 1 keeps the divisor from being zero.
        reals.push_back(double(random() % 1000000) / double(1 + random() % 100000));
    }
    EXPECT_TRUE(writtenAsLibraryWrites(reals));
}

TEST(JXSerializer, StringsAsPythonWritesThem)
{
    ns::Array strings;
    for (const char* s : { "plain", "quote \" backslash \\ slash / tab \t", "\x01\x1f", "\b\f\n\r", "\xC3\xA9",
             "\xF0\x9F\x98\x80", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xEF\xBF\xBF", "" })
        strings.push_back(s);
    // The length is given because a plain C string would end at the NUL; the eight bytes include
    // it.
    strings.push_back(std::string("nul\0byte", 8));
    // Each kind of byte that needs attention at every place of a word, after and before plain runs.
    // Runs from nothing to past two blocks of sixteen, so that the special byte is met in a block, in
    // a short tail and in the bytes left after the blocks.
    for (const char* special : { "\"", "\\", "\n", "\x1f", "/", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80" }) {
        for (size_t at = 0; at < 34; ++at) {
            for (size_t after : { 0, 3, 9, 17 })
                strings.push_back(std::string(at, 'a') + special + std::string(after, 'b'));
        }
    }
    // The same lengths with nothing to escape, so that runs ending at, before and after a block
    // boundary are covered alone.
    for (size_t length = 0; length < 34; ++length)
        strings.push_back(std::string(length, 'p'));
    strings.push_back("\xE6\x97\xA5\xE6\x9C\xAC\xC3\xA9\xF0\x9F\x98\x80plain\xE6\x97\xA5\"\xC3\xA9");
    // Long runs of three-byte characters, with those of the leads that allow only some continuation
    // bytes (E0, ED) and the ends of the other lead ranges at each place of a block of five.
    for (const char* edge : { "\xE0\xA0\x80", "\xE0\xBF\xBF", "\xED\x80\x80", "\xED\x9F\xBF", "\xE1\x80\x80",
             "\xEC\xBF\xBF", "\xEE\x80\x80", "\xEF\xBF\xBF", "\xC3\xA9", "a" }) {
        for (size_t at = 0; at < 7; ++at) {
            std::string run;
            for (size_t i = 0; i < 12; ++i)
                run += i == at ? edge : "\xE6\x97\xA5";
            strings.push_back(run);
        }
    }
    ns::Value list(strings);
    for (bool escapeUnicode : { false, true }) {
        SCOPED_TRACE(escapeUnicode);
        auto ours = JSONStringWithOptions(list, escapeUnicode ? uint32_t(JXSerializeOptionEscapeUnicode) : 0u);
        ASSERT_TRUE(ours);
        auto python = test::python(
            "import json, sys\n"
            "ascii = sys.argv[1] == '1'\n"
            "sys.stdout.write(json.dumps(json.loads(sys.stdin.read()), ensure_ascii=ascii, separators=(',', ':')))\n",
            { escapeUnicode ? "1" : "0" }, *ours);
        EXPECT_EQ(*ours, python);
    }
    // DEL is ASCII: written as it is even when escaping the rest (Python escapes it; both are valid).
    EXPECT_EQ(
        JSONStringWithOptions(ns::Value::array({ "\x7f" }), JXSerializeOptionEscapeUnicode).value_or(""), "[\"\x7f\"]");
    EXPECT_EQ(JSONStringWithOptions(ns::Value::array({ "a/b" }), JXSerializeOptionEscapeForwardSlashes).value_or(""),
        "[\"a\\/b\"]");
    // Escaping slashes changes nothing else, wherever the slashes stand.
    auto plain = JSONStringWithOptions(list, 0).value_or("");
    // The expected text is made from the plain one by putting a backslash before each slash. This
    // works because without the option a slash is written as itself.
    std::string slashesEscaped;
    for (char c : plain)
        slashesEscaped += c == '/' ? std::string("\\/") : std::string(1, c);
    EXPECT_EQ(JSONStringWithOptions(list, JXSerializeOptionEscapeForwardSlashes).value_or(""), slashesEscaped);
    // U+1F600 lies above U+FFFF and needs a surrogate pair. Less 0x10000 it is 0xF600; the upper
    // ten bits, 0x3D, added to 0xD800 give d83d, and the lower ten, 0x200, added to 0xDC00 give
    // de00.
    EXPECT_EQ(
        JSONStringWithOptions(ns::Value::array({ "\xF0\x9F\x98\x80" }), JXSerializeOptionEscapeUnicode).value_or(""),
        "[\"\\ud83d\\ude00\"]");
    // The byte FF occurs nowhere in UTF-8. One bad string fails the whole array; no partial text
    // is returned.
    EXPECT_EQ(encodeError(ns::Value::array({ "bad \xFF" })),
        "An error occurred converting the contents of a NSString to UTF8.");
}

// Text that is not UTF-8 is refused wherever the bad sequence stands: alone, at the end of a run of
// other characters above ASCII, after plain runs of every length, and cut off by the string's end.
TEST(JXSerializer, MalformedUTF8IsRefusedEverywhere)
{
    // In order: a byte that is never valid, a continuation byte alone, sequences of two, three and
    // four bytes cut short, a slash in overlong forms of two and three bytes, the surrogate
    // U+D800, a value above U+10FFFF, and two sequences where a parenthesis stands in place of a
    // continuation byte.
    const char* malformed[] = { "\xFF", "\x80", "\xC3", "\xE6\x97", "\xF0\x9F\x98", "\xC0\xAF", "\xE0\x80\xAF",
        "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3\x28", "\xE6\x97\x28" };
    for (const char* bad : malformed) {
        // Runs of five to nine three-byte characters put the bad sequence at each place of the second
        // block of five.
        for (const char* before : { "", "\xE6\x97\xA5\xE6\x9C\xAC", "\xC3\xA9", "\xF0\x9F\x98\x80",
                 "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x97\xA5\xE6\x9C\xAC",
                 "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                 "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x97\xA5",
                 "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x97\xA5\xE6\x9C\xAC",
                 "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x97\xA5\xE6\x9C\xAC"
                 "\xE8\xAA\x9E" }) {
            // Lengths around 8 and 16 move the bad sequence to and across word and block
            // boundaries.
            for (size_t plain : { 0, 1, 7, 8, 15, 16, 17, 31 }) {
                // None of these begins with a continuation byte, so what follows cannot complete a
                // sequence that was cut short.
                for (const char* after : { "", "z", "\xC3\xA9", "0123456789abcdefg",
                         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x97\xA5\xE6\x9C\xAC" }) {
                    std::string text = std::string(plain, 'p') + before + bad + after;
                    SCOPED_TRACE(::testing::PrintToString(text));
                    // Escaping has to decode each character while plain output could copy it, so
                    // both settings must be seen to refuse.
                    for (uint32_t options : { 0u, uint32_t(JXSerializeOptionEscapeUnicode) })
                        EXPECT_EQ(encodeError(ns::Value::array({ text }), options),
                            "An error occurred converting the contents of a NSString to UTF8.");
                }
            }
        }
    }
}

// Integers of every length, on both sides of each power of ten, and the extremes.
TEST(JXSerializer, IntegersOfEveryLength)
{
    std::vector<int64_t> signedValues { 0, INT64_MAX, INT64_MIN, INT64_MIN + 1 };
    // The second value is the first that a signed 64-bit integer cannot hold. The cast comes
    // before the addition, which would overflow in signed arithmetic.
    std::vector<uint64_t> unsignedValues { UINT64_MAX, uint64_t(INT64_MAX) + 1 };
    uint64_t power = 1;
    for (int digits = 1; digits <= 19; ++digits) {
        power *= 10;
        // In the last round power is 10^19, above INT64_MAX, and converts to -8446744073709551616.
        // That is far enough from INT64_MIN for the subtraction and the negation below to stay in
        // range.
        for (int64_t v : { int64_t(power) - 1, int64_t(power), int64_t(power) + 1, int64_t(power / 2) }) {
            signedValues.push_back(v);
            signedValues.push_back(-v);
        }
    }
    // Here power is 10^19, so these two have twenty digits, the most a 64-bit integer can have;
    // 1.5 times 10^19 is still below UINT64_MAX.
    unsignedValues.push_back(power);
    unsignedValues.push_back(power + power / 2);
    ns::Array list;
    std::string expected = "[";
    for (int64_t v : signedValues) {
        list.push_back(ns::Value(static_cast<long long>(v)));
        expected += std::to_string(v) + ",";
    }
    for (uint64_t v : unsignedValues) {
        list.push_back(ns::Value(static_cast<unsigned long long>(v)));
        expected += std::to_string(v) + ",";
    }
    // Turns the comma after the last number into the closing bracket.
    expected.back() = ']';
    EXPECT_EQ(JSONString(ns::Value(list)).value_or(""), expected);
    // The same numbers from a decoded tree.
    auto decoded = objectFromJSONString(expected);
    ASSERT_TRUE(decoded);
    // Decoding must keep integers exact for this to hold: UINT64_MAX passed through a double would
    // come back with other digits.
    EXPECT_EQ(JSONString(decoded.value()).value_or(""), expected);
}

// Pretty printing sorts keys as the platform compares strings: by UTF-16 code units.
TEST(JXSerializer, PrettyKeysInUTF16Order)
{
    // U+FF21 and U+1F600 tell the orders apart. By UTF-8 bytes EF comes before F0, but in UTF-16
    // the second starts with the unit D83D, which is below FF21, so it must come first. The empty
    // key sorts before all others.
    std::vector<std::string> keys
        = { "b", "a", "B", "\xEF\xBC\xA1", "\xF0\x9F\x98\x80", "\xE4\xB8\xAD", "ab", "\xC3\xA9", "" };
    ns::Dictionary members;
    std::string input;
    for (auto& key : keys) {
        members.set(key, 1);
        input += key + "\n";
    }
    auto text = JSONStringWithOptions(ns::Value(members), JXSerializeOptionPretty);
    ASSERT_TRUE(text);
    std::string ours;
    // The order is read from the decoded dictionary, whose iteration follows the order of the keys
    // in the text.
    auto decoded = objectFromJSONString(*text);
    ASSERT_TRUE(decoded.dictionary());
    for (auto& entry : *decoded.dictionary())
        ours += std::string(entry.keyView()) + "\n";
    // Comparing big-endian UTF-16 bytes is the same as comparing code units. The slice drops the
    // empty piece after the last newline, while the line of the empty key is kept.
    auto python = test::python(
        "import sys\n"
        "keys = sys.stdin.read().split('\\n')[:-1]\n"
        "sys.stdout.write(''.join(k + '\\n' for k in sorted(keys, key=lambda k: k.encode('utf-16-be'))))\n",
        {}, input);
    EXPECT_EQ(ours, python);
}

// The encode options join the form of the result with the kinds of object allowed at the top, and
// an error names the kinds that were asked for.
TEST(JXSerializer, TopLevelKinds)
{
    EXPECT_EQ(encodeError(ns::Value("text"), 0, JXEncodeOptionAsString | JXEncodeOptionCollectionObj),
        "Unable to serialize object class NSString, expected a NSArray or NSDictionary.");
    EXPECT_EQ(encodeError(ns::Value(5), 0, JXEncodeOptionAsString | JXEncodeOptionStringObj),
        "Unable to serialize object class NSNumber, expected a NSString.");
    // The array itself is allowed; it is the 3 in the part that selects the result's form that is
    // refused.
    EXPECT_EQ(encodeError(ns::Value::array({}), 0, 3 | JXEncodeOptionCollectionObj), "Unknown encode as type.");
    // The last argument tells whether the quotes around the string are written. Its content is
    // escaped either way, so the result can be placed between quotes by the caller.
    EXPECT_EQ(JSONStringWithOptions(std::string("say \"hi\""), 0, false).value_or(""), "say \\\"hi\\\"");
    EXPECT_EQ(JSONStringWithOptions(std::string("say"), 0, true).value_or(""), "\"say\"");
    EXPECT_EQ(
        JSONDataWithOptions(std::string("x/y"), JXSerializeOptionEscapeForwardSlashes, false)->toString(), "x\\/y");
    EXPECT_EQ(JSONString(ns::Value("plain")).value_or(""), "\"plain\"");
    EXPECT_FALSE(JSONString(ns::Value(5)));
    // This overload reports through a pointer, and its message names only the two collection
    // kinds.
    ns::Error error;
    EXPECT_FALSE(JSONStringWithOptions(ns::Value(5), 0, &error));
    EXPECT_EQ(
        error.localizedDescription(), "Unable to serialize object class NSNumber, expected a NSArray or NSDictionary.");
}

TEST(JXSerializer, UnsupportedValuesGoThroughTheFormatter)
{
    ns::Date date(1000);
    auto list = ns::Value::array({ 1, date });
    // With no formatter a date has no JSON form, and one such element fails the whole array.
    EXPECT_EQ(encodeError(list), "Unable to serialize object class NSDate.");
    JXFormatterBlock asText
        = [](const ns::Value& value) -> std::optional<ns::Value> { return ns::Value(value.date().description()); };
    auto written = JSONStringWithOptions(list, 0, asText);
    ASSERT_TRUE(written);
    // The description is encoded on its own to build the expected text, so the test does not
    // depend on how a date is described.
    EXPECT_EQ(*written, "[1," + JSONString(ns::Value(date.description())).value_or("") + "]");
    // A formatter's result is not offered to the formatter again. Returning another unsupported
    // value is an error that names the returned class and the original one.
    JXFormatterBlock asDate = [](const ns::Value& value) -> std::optional<ns::Value> { return value; };
    EXPECT_EQ(encodeError(list, 0, JXEncodeOptionAsString | JXEncodeOptionCollectionObj, asDate),
        "Unable to serialize object class NSDate that was returned by the unsupported class formatter.  Original "
        "object class was NSDate.");
    // Returning nothing means the formatter declines, and the error is the same as with no
    // formatter.
    JXFormatterBlock declines = [](const ns::Value&) -> std::optional<ns::Value> { return std::nullopt; };
    EXPECT_EQ(encodeError(list, 0, JXEncodeOptionAsString | JXEncodeOptionCollectionObj, declines),
        "Unable to serialize object class NSDate.");

    auto object = std::make_shared<NamedObject>();
    auto withObject = ns::Value::array({ ns::Value(object) });
    EXPECT_EQ(encodeError(withObject), "Unable to serialize object class QVThing.");
    // The selector form receives the delegate as well as the value; joining both class names shows
    // that each arrived.
    JXFormatterSelector selector = [](ns::Object& delegate, const ns::Value& value) -> std::optional<ns::Value> {
        return ns::Value(delegate.className() + ":" + value.object()->className());
    };
    NamedObject delegate;
    EXPECT_EQ(JSONStringWithOptions(withObject, 0, &delegate, selector).value_or(""), "[\"QVThing:QVThing\"]");
    // A delegate without a selector is a caller's mistake and is thrown as an exception, not
    // returned as an error like unsuitable data.
    try {
        (void)JSONStringWithOptions(withObject, 0, &delegate, JXFormatterSelector());
        FAIL() << "a delegate without a selector was taken";
    } catch (const ns::Exception& exception) {
        EXPECT_EQ(exception.reason(), "The delegate argument is not NULL, but the selector argument is NULL.");
    }
}

// The key and the value both occur twice, so the second writing of a string is checked as well as
// the first.
TEST(JXSerializer, RepeatedStringsAreWrittenIdentically)
{
    auto object = objectFromJSONString(R"([{"id":"x"},{"id":"x"}])");
    EXPECT_EQ(JSONString(object.value()).value_or(""), R"([{"id":"x"},{"id":"x"}])");
}
