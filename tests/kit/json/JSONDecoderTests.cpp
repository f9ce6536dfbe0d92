/*
 * Feeds JSON texts to the decoder and checks the trees, messages and error positions that come
 * back. Small texts are compared with tables, and numbers with the C library's conversions. Larger
 * or awkward documents are read twice, once without options and once with JXParseOptionComments,
 * and describe() turns both trees into text that must match. Many documents repeat keys or whole
 * object shapes, because sharing keys, guessing the next key and reusing an index depend on what
 * was read earlier in the same document.
 */
#include "kit/json/JSONDecoder.h"

#include "kit/json/JXArray.h"
#include "kit/json/JXDictionary.h"
#include "kit/json/JXSerializer.h"
#include "ns/Exception.h"
#include "ns/JSONScanner.h"
#include "tests/kit/json/JSONTestSupport.h"
#include "tests/support/TestSupport.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using jsontest::decodeError;

namespace {

// The message for input where no token can be recognised: blanks up to the end, ".5", "+1", a
// misspelt literal, or a comment or Unicode line break whose option is off.
const std::string s_unexpectedToken
    = "Unexpected token, wanted '{', '}', '[', ']', ',', ':', 'true', 'false', 'null', '\"STRING\"', 'NUMBER'.";

// Fails the test when the object holds no array. A wrong count only yields a default JXValue, so
// the caller's own comparison has to notice it.
JXValue onlyElement(const JXObject& object)
{
    EXPECT_TRUE(object.array());
    if (!object.array() || object.array()->count() != 1)
        return JXValue();
    return (*object.array())[0];
}

} // namespace

TEST(JSONDecoder, EmptyContainersAreImmutableMembersOfTheMutableFamilies)
{
    auto array = objectFromJSONString("[]");
    ASSERT_TRUE(array.array());
    EXPECT_EQ(array.array()->count(), 0u);
    EXPECT_FALSE(array.array()->isMutable());
    // The class answers to the mutable name even though this instance may not be changed. Code
    // that needs to know whether it can modify a container has to ask isMutable(), not the kind.
    EXPECT_TRUE(JXArray::isKindOfClass("NSMutableArray"));
    EXPECT_TRUE(JXArray::isKindOfClass("NSArray"));
    EXPECT_FALSE(JXArray::isKindOfClass("NSDictionary"));

    auto dictionary = objectFromJSONString("{}");
    ASSERT_TRUE(dictionary.dictionary());
    EXPECT_EQ(dictionary.dictionary()->count(), 0u);
    EXPECT_FALSE(dictionary.dictionary()->isMutable());
    EXPECT_TRUE(JXDictionary::isKindOfClass("NSMutableDictionary"));
}

TEST(JSONDecoder, ErrorMessages)
{
    // Several texts appear twice, without an option and with the one that permits them, so a row
    // also shows that the option is what makes the difference.
    struct Case {
        const char* text;
        uint32_t options;
        std::string message; // empty: decodes
    };
    // Where a text stops decides the message. "[1," ends right after the comma and reaches the end
    // of the buffer, while "[1, " has a blank left to skip and then finds no token. "[01]" gets
    // the same message as "[1 2]", because 0 is a complete number and the 1 after it arrives
    // without a comma.
    const Case cases[] = {
        { " [ ] ", 0, "" },
        { "[]x", 0, "A valid JSON object was parsed but there were additional non-white-space characters remaining." },
        { "[]x", JXParseOptionPermitTextAfterValidJSON, "" },
        { "1", 0, "Expected either '[' or '{'." },
        { "\"a\"", 0, "Expected either '[' or '{'." },
        { "true", 0, "Expected either '[' or '{'." },
        { "null", 0, "Expected either '[' or '{'." },
        { "", 0, "Reached the end of the buffer." },
        { "   ", 0, s_unexpectedToken },
        { "[1,]", 0, "Unexpected ']'." },
        { "[,1]", 0, "Unexpected ','." },
        { "[1 2]", 0, "Unexpected value." },
        { "[1:2]", 0, "Expected a comma or a ']', not ':'" },
        { "[1,", 0, "Reached the end of the buffer." },
        { "[1, ", 0, s_unexpectedToken },
        { "{\"a\" 1}", 0, "Expected ':'." },
        { "{\"a\":}", 0, "Expected a value or a '}', not '}'" },
        { "{\"a\":1,\"b\":}", 0, "Expected a value, not '}'" },
        { "{1:2}", 0, "Expected a \"STRING\" or a '}', not '1'" },
        { "{\"a\":1 \"b\":2}", 0, "Unexpected string." },
        { "{\"a\":1,}", 0, "Unexpected '}'." },
        { "{,}", 0, "Unexpected ','." },
        { "{\"a\":1]", 0, "Expected a comma or a '}', not ']'" },
        { "[01]", 0, "Unexpected value." },
        { "[18446744073709551616]", 0,
            "The value '18446744073709551616' exceeded the maximum value that could be represented: "
            "18446744073709551615." },
        { "[-9223372036854775809]", 0,
            "The value '-9223372036854775809' exceeded the minimum value that could be represented: "
            "-9223372036854775808." },
        { "[1e400]", 0, "The value '1e400' could not be represented as a 'double' due to overflow." },
        { "[.5]", 0, s_unexpectedToken },
        { "[+1]", 0, s_unexpectedToken },
        { "[1", 0, "Invalid number." },
        { "[-]", 0, "Invalid number." },
        { "[1.]", 0, "Invalid number." },
        { "[1e]", 0, "Invalid number." },
        { "[1e+]", 0, "Invalid number." },
        { "[tru]", 0, s_unexpectedToken },
        { "[true", 0, s_unexpectedToken },
        { "[\"\\ud83d\"]", 0,
            "Required a second \\u Unicode escape sequence following a surrogate \\u Unicode escape sequence." },
        { "[\"\\ud83d\\u0041\"]", 0, "Illegal \\u Unicode escape sequence." },
        { "[\"\\udc00\"]", 0, "Illegal \\u Unicode escape sequence." },
        { "[\"a\nb\"]", 0, "Invalid character < 0x20 found in string: 0x0a." },
        { "[\"\xC3\x28\"]", 0, "Illegal UTF8 sequence found in \"\" string." },
        { "[\"\xE2\x82", 0, "End of buffer reached while parsing UTF8 in \"\" string." },
        { "[\"\\x\"]", 0, "Invalid escape sequence found in \"\" string." },
        { "[\"\\u12G4\"]", 0,
            "Unexpected character found in \\u Unicode escape sequence.  Found 'G', expected [0-9a-fA-F]." },
        { "[\"abc", 0, "Invalid string." },
        { "// note\n[1]", 0, s_unexpectedToken },
        { "// note\n[1]", JXParseOptionComments, "" },
        { "[1 /* one\n two */ ,2] // end", JXParseOptionComments, "" },
        { "[1,\xE2\x80\xA8"
          "2]",
            0, s_unexpectedToken },
        { "[1,\xE2\x80\xA8"
          "2]",
            JXParseOptionUnicodeNewlines, "" },
        { "[1,\xC2\x85"
          "2]",
            JXParseOptionUnicodeNewlines, "" },
        { "[\"\xFF\"]", 0, "Illegal UTF8 sequence found in \"\" string." },
        { "[\"\xFF\"]", JXParseOptionLooseUnicode, "" },
        { "[\"\\ud83d\"]", JXParseOptionLooseUnicode, "" },
        // Valid texts some decoders refuse: noncharacters, an escaped NUL, a tiny number.
        { "[\"\\uFFFE\\uFDD0\xEF\xBF\xBF\"]", 0, "" },
        { "[\"\\u0000\"]", 0, "" },
        { "[1e-400]", 0, "" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        // decodeError gives an empty string for a text that decodes, which is why an empty message
        // in the table means success.
        EXPECT_EQ(decodeError(c.text, c.options), c.message);
    }
}

TEST(JSONDecoder, ARefusedNumberIsQuotedByItsFirstCharactersOnly)
{
    // Above the largest integer, below the smallest, and reals beyond a double.
    const std::string numbers[] = {
        std::string(100000, '7'),
        "-" + std::string(100000, '8'),
        "1" + std::string(100000, '0') + ".5",
        "1e" + std::string(100000, '9'),
    };
    for (auto& number : numbers) {
        // The trace takes only the start of the number, so a failure does not print a hundred
        // thousand digits.
        SCOPED_TRACE(number.substr(0, 12));
        auto message = decodeError("[" + number + "]");
        // Quoting the whole number would take over 100000 characters; 200 leaves room for the
        // fixed wording and a shortened quotation.
        EXPECT_LT(message.size(), 200u) << message.substr(0, 300);
        // Searching from position 0 demands that the message begins this way. At least the first
        // 20 characters must be quoted; where the quotation ends after that is left open.
        EXPECT_EQ(message.rfind("The value '" + number.substr(0, 20), 0), 0u) << message.substr(0, 300);
    }
}

TEST(JSONDecoder, Numbers)
{
    // The decoded object is gone when this returns, which is fine for the numbers read here
    // because their value is held in the JXValue itself.
    auto value = [](const char* text) { return onlyElement(objectFromJSONString(text)); };
    // An integer cannot carry the sign of minus zero, so "-0" becomes a real. The sign bit is
    // tested because -0.0 == 0.0 would hold either way.
    auto minusZero = value("[-0]");
    ASSERT_EQ(minusZero.kind(), JXValue::Kind::Real);
    EXPECT_TRUE(std::signbit(minusZero.doubleValue()));
    EXPECT_EQ(value("[0]").kind(), JXValue::Kind::Integer);
    EXPECT_EQ(value("[1.5e3]").kind(), JXValue::Kind::Real);
    EXPECT_EQ(value("[1.5e3]").doubleValue(), 1500.0);
    EXPECT_EQ(value("[-9223372036854775808]").integerValue(), INT64_MIN);
    // 9223372036854775807 is the largest signed 64-bit value and stays an Integer. One more no
    // longer fits and becomes Unsigned, which reaches up to 18446744073709551615.
    EXPECT_EQ(value("[9223372036854775807]").kind(), JXValue::Kind::Integer);
    EXPECT_EQ(value("[9223372036854775808]").kind(), JXValue::Kind::Unsigned);
    EXPECT_EQ(value("[18446744073709551615]").unsignedIntegerValue(), UINT64_MAX);
    // A number too small for a double becomes zero, whereas one too large, such as 1e400, is an
    // error.
    EXPECT_EQ(value("[1e-400]").doubleValue(), 0.0);
    // Integers of every length that fits, with the C library as the oracle.
    const std::string digits = "1234567890123456789";
    // The longest text, 1234567890123456789, has 19 digits and is still below the signed maximum,
    // so both signs fit at every length.
    for (size_t length = 1; length <= digits.size(); ++length) {
        std::string text = digits.substr(0, length);
        SCOPED_TRACE(text);
        EXPECT_EQ(value(("[" + text + "]").c_str()).integerValue(), std::stoll(text));
        EXPECT_EQ(value(("[-" + text + "]").c_str()).integerValue(), -std::stoll(text));
    }
    // Integers beyond 64 bits are refused rather than silently made reals.
    EXPECT_NE(decodeError("[12345678901234567890123]"), "");
}

// Every real is the double nearest to its decimal text; the C library's strtod is the oracle.
TEST(JSONDecoder, RealsAreCorrectlyRounded)
{
    // Many of these sit on or beside a rounding boundary. 9007199254740993 is 2^53 + 1, halfway
    // between two doubles, and goes to the even one, 9007199254740992. The long text ending in 125
    // is exactly 1 + 2^-53 and rounds to 1; ending in 124 it also gives 1, and ending in 126 it
    // gives the next double up. 2.4703282292062327e-324 is just under half the smallest subnormal
    // and becomes 0, while the text ending in 28 becomes that subnormal.
    std::vector<std::string> texts = {
        "0.1",
        "9007199254740993.0",
        "2.2250738585072011e-308",
        "2.2250738585072014e-308",
        "4.9e-324",
        "5e-324",
        "2.4703282292062327e-324",
        "2.4703282292062328e-324",
        "1.7976931348623157e308",
        "1.7976931348623158e308",
        "1e23",
        "8.98846567431158e307",
        "7.3177701707893310e15",
        "0.000000000000000000000000000000000000001",
        "123456789012345678901234567890.5",
        "-65.613616999999977",
        "3.0000000000000004",
        "1.00000000000000011102230246251565404236316680908203125",
        "1.00000000000000011102230246251565404236316680908203124",
        "1.00000000000000011102230246251565404236316680908203126",
        "9.999999999999999e22",
        "4.35679445e-7",
        "1448997445238699e0",
    };
    // These have far more digits than a double can hold. The first is 1e-401 and becomes 0. Three
    // hundred sevens are about 7.8e299 and fit, four hundred overflow and take the error branch
    // below. The last is 1e30 times 1e-20, so 1e10.
    texts.push_back("0." + std::string(400, '0') + "1");
    texts.push_back("0." + std::string(300, '0') + "123456789012345678901234567890");
    texts.push_back(std::string(300, '7') + ".5");
    texts.push_back(std::string(400, '7') + ".5");
    texts.push_back("1" + std::string(30, '0') + "." + std::string(30, '0') + "e-20");
    // The seed is fixed, so each run makes the same texts and a failure can be repeated.
    std::mt19937_64 random(20240601);
    for (int i = 0; i < 20000; ++i) {
        // The first digit runs from 1 to 9, since JSON forbids a leading zero before other digits.
        // Up to 18 more follow.
        std::string digits = std::to_string(random() % 9 + 1);
        int length = int(random() % 19);
        for (int d = 0; d < length; ++d)
            digits += char('0' + random() % 10);
        // The point goes somewhere from position 1 to the last digit, so there is a digit on both
        // sides as JSON requires. A single digit gets no point and is a real through its exponent
        // alone.
        if (digits.size() > 1)
            digits.insert(1 + random() % (digits.size() - 1), ".");
        // The exponent runs from -330 to 309, which takes the numbers past both ends of a double's
        // range.
        texts.push_back(digits + "e" + std::to_string(int(random() % 640) - 330));
    }
    for (auto& text : texts) {
        SCOPED_TRACE(text);
        double expected = std::strtod(text.c_str(), nullptr);
        // Where strtod answers infinity the decoder must refuse the text; an infinite value in the
        // tree would be wrong.
        if (std::isinf(expected)) {
            EXPECT_NE(decodeError("[" + text + "]").find("due to overflow"), std::string::npos);
            continue;
        }
        auto element = onlyElement(objectFromJSONString("[" + text + "]"));
        ASSERT_EQ(element.kind(), JXValue::Kind::Real);
        double actual = element.doubleValue();
        // Comparing the bytes demands the very same double, including the sign of a zero, which ==
        // would overlook.
        EXPECT_EQ(std::memcmp(&expected, &actual, sizeof actual), 0) << actual << " != " << expected;
    }
}

TEST(JSONDecoder, Strings)
{
    // The string is copied within the same full expression, while the decoded object it may belong
    // to is still alive.
    auto string = [](const std::string& text, uint32_t options = 0) {
        return std::string(onlyElement(objectFromJSONStringWithParseOptions(text, options)).string());
    };
    EXPECT_EQ(string("[\"\\u00e9\"]"), "\xC3\xA9");
    // The pair combines to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, which takes four bytes in
    // UTF-8.
    EXPECT_EQ(string("[\"\\ud83d\\ude00\"]"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(string("[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]"), "\"\\/\b\f\n\r\t");
    // The expected string is built from a count, because a plain literal would end at its NUL and
    // compare as empty.
    EXPECT_EQ(string("[\"\\u0000\"]"), std::string(1, '\0'));
    // EF BF BD is U+FFFD in UTF-8, the replacement for an escape that has lost its partner.
    EXPECT_EQ(string("[\"\\ud83d\"]", JXParseOptionLooseUnicode), "\xEF\xBF\xBD");
    EXPECT_EQ(string("[\"\\ud83dx\"]", JXParseOptionLooseUnicode), "\xEF\xBF\xBDx");
    // Only the unpaired surrogate is replaced. The escape after it is well-formed by itself and
    // must still give its own character, A.
    EXPECT_EQ(string("[\"\\ud83d\\u0041\"]", JXParseOptionLooseUnicode),
        "\xEF\xBF\xBD"
        "A");
    // The literal is split after \xFF because a hexadecimal escape takes every hex digit that
    // follows, and b is one.
    EXPECT_EQ(string("[\"a\xFF"
                     "b\"]",
                  JXParseOptionLooseUnicode),
        "a\xEF\xBF\xBD"
        "b");
    // A malformed sequence consumes its lead and the continuation bytes it announced.
    EXPECT_EQ(string("[\"a\xE0\x80\x80"
                     "b\"]",
                  JXParseOptionLooseUnicode),
        "a\xEF\xBF\xBD"
        "b");
    EXPECT_EQ(string("[\"\xE6\x97\xA5\xE6\x9C\xAC\"]"), "\xE6\x97\xA5\xE6\x9C\xAC");
}

// Every sequence, well-formed or not, at every position relative to sixteen-byte boundaries, after
// plain text or other multi-byte characters, and cut by the closing quote or an escape: the
// decoder takes exactly the well-formed ones and keeps their bytes.
TEST(JSONDecoder, MultiByteSequencesAreCheckedWhereverTheyFall)
{
    struct Sequence {
        const char* bytes;
        bool wellFormed;
    };
    // The rows lie along the edges of what UTF-8 allows. ED 9F BF is U+D7FF, the last character
    // before the surrogates, and ED A0 80 would be the first surrogate. F4 8F BF BF is U+10FFFF,
    // and F4 90 80 80 lies just beyond it. E0 9F BF spells in three bytes what fits in two. Other
    // rows have a continuation byte too few or too many.
    const Sequence sequences[] = {
        { "\xC2\x80", true },
        { "\xDF\xBF", true },
        { "\xE0\xA0\x80", true },
        { "\xE1\x80\x80", true },
        { "\xEC\xBF\xBF", true },
        { "\xED\x9F\xBF", true },
        { "\xEE\x80\x80", true },
        { "\xEF\xBF\xBF", true },
        { "\xF0\x90\x80\x80", true },
        { "\xF3\xBF\xBF\xBF", true },
        { "\xF4\x8F\xBF\xBF", true },
        { "\x80", false },
        { "\xBF", false },
        { "\xC0\x80", false },
        { "\xC1\xBF", false },
        { "\xC2", false },
        { "\xC2x", false },
        { "\xC2\x80\x80", false },
        { "\xE0\x9F\xBF", false },
        { "\xED\xA0\x80", false },
        { "\xE1\x80", false },
        { "\xE1\x80x", false },
        { "\xE1\xC2\x80", false },
        { "\xF0\x8F\xBF\xBF", false },
        { "\xF4\x90\x80\x80", false },
        { "\xF1\x80\x80", false },
        { "\xF1\x80\x80\xE1\x80\x80", false },
        { "\xF5\x80\x80\x80", false },
        { "\xF8\x80\x80\x80\x80", false },
        { "\xFF", false },
    };
    const std::string before[] = { "", "x", "\xE6\x97\xA5", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80" };
    const std::string after[] = { "", "y", "\\n", "\xE6\x97\xA5" };
    for (const auto& sequence : sequences) {
        // Thirty-four consecutive lengths put the sequence at each offset within a sixteen-byte
        // block at least twice, whatever the length of the text in front of it.
        for (size_t run = 0; run <= 33; ++run) {
            for (const auto& head : before) {
                for (const auto& tail : after) {
                    std::string text = head + std::string(run, 'a') + sequence.bytes + tail;
                    // The same text serves as a value and as a key, so both kinds of string are
                    // checked. One malformed copy is enough for the document to be refused.
                    std::string document = "[\"" + text + "\",{\"" + text + "\":1}]";
                    SCOPED_TRACE(document);
                    auto object = objectFromJSONString(document);
                    ASSERT_EQ(bool(object), sequence.wellFormed);
                    if (!object)
                        continue;
                    // The tail "\\n" is two characters in the document but one line break once
                    // decoded, so the last two characters are swapped for it. The other tails
                    // decode to themselves.
                    std::string expected = tail == "\\n" ? text.substr(0, text.size() - 2) + "\n" : text;
                    EXPECT_EQ((*object.array())[0].string(), expected);
                    EXPECT_EQ((*object.array())[1].dictionary()->begin()->keyView(), expected);
                }
            }
        }
    }
}

TEST(JSONDecoder, ErrorPositionAndLine)
{
    // The index is a byte offset counted from 0, and lines count from 1.
    struct Case {
        const char* text;
        uint32_t options;
        uint64_t index;
        uint64_t line;
    };
    const Case cases[] = {
        { "[1,\n2,\nx]", 0, 7, 3 },
        { "[1,\r\n2,\r\nx]", 0, 9, 3 },
        { "[1,\r2,\rx]", 0, 7, 3 },
        { "[1,\xE2\x80\xA8x]", JXParseOptionUnicodeNewlines, 6, 2 },
        { "[1, \"a\x01\"]", 0, 4, 1 }, // a string's fault stands at its opening quote
        { "[1e]", 0, 3, 1 }, // a number's at the end of its text
        { "[1,\n  tru]", 0, 6, 2 }, // a misspelt literal's at its start
        { "// a\n/* b\n c */ [1 2]", JXParseOptionComments, 20, 3 }, // past the last token read
        // Runs of indentation longer than a word, mixed with tabs and every kind of line break.
        { "[1,\n                 x]", 0, 21, 2 },
        { "[1,\t  \t         \r\n          x]", 0, 28, 2 },
        { "[1,        \r        \n\t\t        x]", 0, 31, 3 },
        { "[1              ", 0, 16, 1 }, // a run that reaches the end of the input
        { "[1,          \xE2\x80\xA8   x]", JXParseOptionUnicodeNewlines, 19, 2 },
        { "[1,          // c\n   x]", JXParseOptionComments, 21, 2 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        ns::Error error;
        EXPECT_FALSE(objectFromJSONStringWithParseOptions(c.text, c.options, &error));
        EXPECT_EQ(error.userInfo()[JXAtIndexKey].unsignedIntegerValue(), c.index);
        EXPECT_EQ(error.userInfo()[JXLineNumberKey].unsignedIntegerValue(), c.line);
    }
}

TEST(JSONDecoder, RepeatedKeysAreOneSharedString)
{
    auto object = objectFromJSONString(R"([{"name":"a","v":""},{"name":"b","v":""}])");
    ASSERT_TRUE(object.array());
    auto* first = (*object.array())[0].dictionary();
    auto* second = (*object.array())[1].dictionary();
    ASSERT_TRUE(first && second);
    // These are addresses: both objects must point at the same stored key, not merely at equal
    // ones.
    EXPECT_EQ(first->begin()->key, second->begin()->key);
    // Empty string values are shared as well, whereas values with text are only checked by their
    // content.
    EXPECT_EQ(first->objectForKey("v")->stringBytes(), second->objectForKey("v")->stringBytes());
    EXPECT_EQ(first->objectForKey("name")->string(), "a");
}

TEST(JSONDecoder, KeysThatDifferInOneByteStayApart)
{
    // Keys of every length to well past thirty-two bytes, each differing from its length's first key in
    // one byte, wherever that byte stands; the document repeats them so that they are looked up again.
    std::vector<std::string> keys;
    // Each length gives its plain key and one variant per position, so 860 distinct keys in all. A
    // comparison that skipped one byte, or looked only at the first blocks, would merge two of
    // them.
    for (size_t length = 1; length <= 40; ++length) {
        std::string first(length, 'k');
        keys.push_back(first);
        for (size_t at = 0; at < length; ++at) {
            std::string key = first;
            key[at] = 'q';
            keys.push_back(key);
        }
    }
    std::string object = "{";
    // Every value is its key's index, so a lookup that lands on the wrong key gives itself away by
    // the number.
    for (size_t i = 0; i < keys.size(); ++i)
        object += (i ? ",\"" : "\"") + keys[i] + "\":" + std::to_string(i);
    object += "}";
    // The object is written twice because its keys are new the first time and already known the
    // second; both copies must pass the same checks.
    auto decoded = objectFromJSONString("[" + object + "," + object + "]");
    ASSERT_TRUE(decoded.array());
    for (const auto& element : *decoded.array()) {
        auto* dictionary = element.dictionary();
        ASSERT_TRUE(dictionary);
        ASSERT_EQ(dictionary->count(), keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            SCOPED_TRACE(keys[i]);
            // Walking the dictionary has to give the members in the order of the document.
            EXPECT_EQ(dictionary->begin()[i].keyView(), keys[i]);
            const JXValue* value = dictionary->objectForKey(keys[i]);
            ASSERT_TRUE(value);
            EXPECT_EQ(value->integerValue(), int64_t(i));
        }
    }
}

TEST(JSONDecoder, TheLastOfRepeatedKeysWins)
{
    // The second text has ten different keys with "a" repeated at the end, so the rule is tested
    // on a larger dictionary as well as on the smallest one.
    for (const char* text :
        { R"({"a":1,"a":2})", R"({"a":1,"b":0,"c":0,"d":0,"e":0,"f":0,"g":0,"h":0,"i":0,"j":0,"a":2})" }) {
        SCOPED_TRACE(text);
        auto object = objectFromJSONString(text);
        ASSERT_TRUE(object.dictionary());
        EXPECT_EQ(object.dictionary()->objectForKey("a")->integerValue(), 2);
        // The repeated key keeps the place where it first appeared and takes only the later value.
        EXPECT_EQ(object.dictionary()->begin()->keyView(), "a");
        // The first text is 13 characters long and leaves one member; the longer one leaves ten.
        EXPECT_EQ(object.dictionary()->count(), std::string(text).size() > 20 ? 10u : 1u);
    }
}

TEST(JSONDecoder, MutableForms)
{
    auto object = mutableObjectFromJSONString(R"([1,{"k":"v"}])");
    ASSERT_TRUE(object.array());
    auto* array = object.array();
    EXPECT_TRUE(array->isMutable());
    array->addObject(JXValue::integer(3));
    EXPECT_EQ(array->count(), 3u);
    auto* dictionary = (*array)[1].dictionary();
    // Mutability reaches down to nested containers, not just to the outermost one.
    ASSERT_TRUE(dictionary && dictionary->isMutable());
    dictionary->setObject(JXValue::boolean(true), "new");
    // Both additions must come out at the end of their containers, and the members that were
    // already there keep their order.
    EXPECT_EQ(JSONString(object.value()).value_or(""), R"([1,{"k":"v","new":true},3])");
}

TEST(JSONDecoder, ProgrammingErrorsRaise)
{
    try {
        // 16 is the first value above the accepted flags. Misuse by the caller raises an
        // exception, unlike faulty text, which is reported through ns::Error.
        JSONDecoder decoder(16);
        FAIL() << "flags above 15 were taken";
    } catch (const ns::Exception& exception) {
        EXPECT_EQ(exception.name(), ns::NSInvalidArgumentException);
        EXPECT_EQ(exception.reason(), "Invalid parse options.");
    }
    JSONDecoder decoder;
    try {
        (void)decoder.objectWithUTF8String(nullptr, 3);
        FAIL() << "a null pointer was read";
    } catch (const ns::Exception& exception) {
        EXPECT_EQ(exception.reason(), "The string argument is NULL.");
    }
    ns::Error error;
    // A null pointer with length 0 counts as an empty text and fails like one. Only a null pointer
    // that claims to have bytes, as above, raises.
    EXPECT_FALSE(decoder.objectWithUTF8String(nullptr, 0, &error));
    EXPECT_EQ(error.userInfo()[ns::NSLocalizedDescriptionKey].string(), "Reached the end of the buffer.");
}

TEST(JSONDecoder, OneDecoderParsesManyDocuments)
{
    JSONDecoder decoder;
    // 13 is the exact byte length of {"key":"one"}; the text is passed as pointer and length and
    // need not end at a NUL.
    auto first = decoder.objectWithUTF8String(R"({"key":"one"})", 13);
    auto second = decoder.objectWithData(ns::Data::fromString(R"({"key":"two"})"));
    ASSERT_TRUE(first && second);
    // The cache is cleared while two documents are alive. Their strings must not depend on it,
    // which the lookups after the third parse confirm.
    decoder.clearCache();
    auto third = decoder.objectWithData(ns::Data::fromString(R"({"key":"three"})"));
    EXPECT_EQ(first.dictionary()->objectForKey("key")->string(), "one");
    EXPECT_EQ(second.dictionary()->objectForKey("key")->string(), "two");
    EXPECT_EQ(third.dictionary()->objectForKey("key")->string(), "three");
}

// The keys a decoder shares belong to the document being read: a second document with the same
// keys, read while the first is alive, has copies of its own, also when the first had more keys
// than the decoder keeps.
TEST(JSONDecoder, DocumentsNeverShareKeys)
{
    for (size_t count : { size_t(10), size_t(3000) }) {
        SCOPED_TRACE(count);
        std::string text = "[";
        // The index is taken modulo count, so every key occurs twice in the document and gets
        // looked up again while it is being read.
        for (size_t i = 0; i < 2 * count; ++i)
            text += (i ? ",{\"key_" : "{\"key_") + std::to_string(i % count) + "\":" + std::to_string(i) + "}";
        text += "]";
        JSONDecoder decoder;
        auto first = decoder.objectWithUTF8String(text.data(), text.size());
        auto second = decoder.objectWithUTF8String(text.data(), text.size());
        ASSERT_TRUE(first.array() && second.array());
        ASSERT_EQ(second.array()->count(), 2 * count);
        // A set of pointers orders by address and not by text, which is what tells a shared key
        // from an equal copy. The first document has to stay alive meanwhile, or its memory could
        // be handed out again and the addresses would mean nothing.
        std::set<const char*> firstKeys;
        for (const auto& element : *first.array())
            firstKeys.insert(element.dictionary()->begin()->key);
        for (size_t i = 0; i < 2 * count; ++i) {
            const JXDictionaryEntry& member = *(*second.array())[i].dictionary()->begin();
            ASSERT_EQ(member.keyView(), "key_" + std::to_string(i % count));
            ASSERT_EQ(firstKeys.count(member.key), 0u) << i;
        }
    }
}

// Hostile nesting is refused with the decoder's error instead of exhausting the stack.
TEST(JSONDecoder, NestingDepthIsLimited)
{
    // Places a 1 inside the given number of containers, so the text is well-formed and depth alone
    // can make it fail.
    auto nested = [](size_t depth, const char* open, const char* close) {
        std::string text;
        for (size_t i = 0; i < depth; ++i)
            text += open;
        text += "1";
        for (size_t i = 0; i < depth; ++i)
            text += close;
        return text;
    };
    // 512 levels are the most that decode; the 513th is refused.
    EXPECT_EQ(decodeError(nested(512, "[", "]")), "");
    std::string deeper = "The JSON text is nested more than 512 levels deep.";
    EXPECT_EQ(decodeError(nested(513, "[", "]")), deeper);
    EXPECT_EQ(decodeError(nested(1000000, "[", "]")), deeper);
    // These brackets are never closed, yet the depth must be reported and not the end of the
    // input, so the check has to happen on the way in.
    EXPECT_EQ(decodeError(std::string(1000000, '[')), deeper);
    // An array around dictionaries shows that both kinds of container count towards the limit.
    EXPECT_EQ(decodeError("[" + nested(600000, "{\"a\":", "}") + "]"), deeper);
}

TEST(JSONDecoder, CategoryOnDataAnswersNothingOnFailure)
{
    // There is no error argument here; the empty result is all that a caller of this form learns.
    EXPECT_FALSE(objectFromJSONData(ns::Data::fromString("[1,]")));
    auto object = objectFromJSONData(ns::Data::fromString(R"({"list":[1,2.5,"x",true,false,null]})"));
    ASSERT_TRUE(object.dictionary());
    auto value = object.toValue();
    EXPECT_EQ(value["list"][1].doubleValue(), 2.5);
    // The boolean must survive the conversion as a boolean and not turn into the number 1.
    EXPECT_TRUE(value["list"][3].isBool());
    EXPECT_TRUE(value["list"][5].isNull());
}

namespace {

// The tree as text that shows every kind, every real exactly and the members in their order.
std::string describe(const JXValue& value)
{
    char real[64];
    switch (value.kind()) {
    case JXValue::Kind::Null:
        return "null";
    case JXValue::Kind::Bool:
        return value.boolValue() ? "true" : "false";
    case JXValue::Kind::Integer:
        // The letters i, u and r keep the kinds apart, so an integer 1 and a real 1 give different
        // texts.
        return "i" + std::to_string(value.integerValue());
    case JXValue::Kind::Unsigned:
        return "u" + std::to_string(value.unsignedIntegerValue());
    case JXValue::Kind::Real:
        // %a writes the double exactly in hexadecimal, so no rounding of the printed form can hide
        // a difference, and minus zero keeps its sign.
        std::snprintf(real, sizeof real, "r%a", value.doubleValue());
        return real;
    case JXValue::Kind::String:
        // The length comes first so that brackets, commas or a NUL inside a string cannot be taken
        // for the structure around it; "a" becomes s1:a.
        return "s" + std::to_string(value.string().size()) + ":" + std::string(value.string());
    case JXValue::Kind::Array: {
        std::string text = "[";
        for (auto& element : *value.array())
            text += describe(element) + ",";
        return text + "]";
    }
    case JXValue::Kind::Dictionary: {
        std::string text = "{";
        // Repeated keys have already been merged by the decoder, so this lists what the dictionary
        // holds and not what the document spelled out.
        for (auto& member : *value.dictionary())
            text += std::to_string(member.keyLength) + ":" + std::string(member.keyView()) + "="
                + describe(member.object) + ",";
        return text + "}";
    }
    }
    return "?";
}

} // namespace

// Strict documents are read in one vectorised pass, documents with comments by the token parser;
// a document without comments must make the same tree either way. The texts put escapes,
// multi-byte characters and whitespace runs on both sides of sixteen-byte boundaries.
TEST(JSONDecoder, EveryReadingBuildsTheSameTree)
{
    std::vector<std::string> texts = {
        "[]",
        "{}",
        " \t\r\n[ \t\r\n1 \t\r\n, \"a\" \r\n]\r\n ",
        "{\"a\":1,\"b\":[true,false,null],\"a\":{\"\":\"\"},\"c\":\"\"}",
        "[0,-0,1,-1,0.0,-0.0,1e2,1E+2,0e5,0.1,5e-324,1e-400,1.7976931348623157e308,123.456e-7]",
        "[123456789012345678,-123456789012345678,1234567890123456789,-1234567890123456789,"
        "9223372036854775807,-9223372036854775808,9223372036854775808,18446744073709551615]",
        "[1.00000000000000000001,0.000000000000000000000123,12345678901234567890e-5]",
        "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\",\"\\u0000\",\"\\u00e9\\u20ac\\ud83d\\ude00\",\"\\uFFFF\"]",
        "{\"k\\u0065y\":1,\"key\":2,\"\\ud83d\\ude00\":3}",
    };
    // Runs of every length before and after the special bytes.
    for (size_t run = 0; run <= 33; ++run) {
        std::string plain(run, 'x');
        std::string spaces(run, ' ');
        texts.push_back(
            "[\"" + plain + "\\n" + plain + "\",\"" + plain + "\xE6\x97\xA5" + plain + "\xF0\x9F\x98\x80\"]");
        texts.push_back("{" + spaces + "\"" + plain + "\"" + spaces + ":" + spaces + "[" + spaces + "\"\xC3\xA9" + plain
            + "\\u00e9\"" + spaces + "]" + spaces + "}" + spaces);
        // Taking run modulo 19 limits the first number to nineteen nines, 9999999999999999999,
        // which still fits in 64 unsigned bits. A twentieth would make the document fail.
        texts.push_back(
            "[9" + std::string(run % 19, '9') + ",-1" + std::string(run, '0') + ".5" + std::string(run, '5') + "]");
    }
    // This nests exactly to the limit, which both readings must still accept.
    std::string deep
        = std::string(ns::JSONScanner::maximumDepth, '[') + std::string(ns::JSONScanner::maximumDepth, ']');
    texts.push_back(deep);
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        for (bool mutableCollections : { false, true }) {
            auto strict = mutableCollections ? mutableObjectFromJSONString(text) : objectFromJSONString(text);
            auto full = mutableCollections ? mutableObjectFromJSONStringWithParseOptions(text, JXParseOptionComments)
                                           : objectFromJSONStringWithParseOptions(text, JXParseOptionComments);
            // Without these two checks a document refused by both readings could pass as
            // agreement.
            ASSERT_TRUE(strict);
            ASSERT_TRUE(full);
            EXPECT_EQ(describe(strict.value()), describe(full.value()));
            const JXValue& root = strict.value();
            // Comparing descriptions says nothing about mutability, so it is checked separately on
            // the root, which in these texts is an array or a dictionary.
            EXPECT_EQ(root.isArray() ? root.array()->isMutable() : root.dictionary()->isMutable(), mutableCollections);
        }
    }
}

// The coordinates and prices of real feeds: 15 to 19 significant digits and a small power of ten,
// the reals for which no single exact operation gives the answer. The C library's strtod is the
// oracle.
TEST(JSONDecoder, RealsOfManyDigitsAreCorrectlyRounded)
{
    std::mt19937_64 random(20261213);
    std::string text = "[";
    std::vector<std::string> numbers;
    for (int i = 0; i < 50000; ++i) {
        std::string digits = std::to_string(random() % 9 + 1);
        // One leading digit and 14 to 18 more give the 15 to 19 digits wanted.
        int length = 14 + int(random() % 5);
        for (int d = 0; d < length; ++d)
            digits += char('0' + random() % 10);
        // Every number gets a point, so none is read as an integer even when no exponent follows.
        digits.insert(1 + random() % (digits.size() - 1), ".");
        // About half the numbers get an exponent between -30 and 30.
        if (random() % 2)
            digits += "e" + std::to_string(int(random() % 61) - 30);
        numbers.push_back((random() % 2 ? "-" : "") + digits);
        text += (i ? "," : "") + numbers.back();
    }
    auto object = objectFromJSONString(text + "]");
    ASSERT_TRUE(object.array());
    // Checked before the loop, because the elements are matched to their texts by index alone.
    ASSERT_EQ(object.array()->count(), numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) {
        double expected = std::strtod(numbers[i].c_str(), nullptr);
        double actual = (*object.array())[i].doubleValue();
        ASSERT_EQ(std::memcmp(&expected, &actual, sizeof actual), 0) << numbers[i] << ": " << actual;
    }
}

// Objects of one kind list their keys in the same order, and others do not: keys in order, in
// reverse, interleaved with an object of other keys, and more of them than are ever shared, all
// find their own values.
TEST(JSONDecoder, KeysAreFoundInAnyOrder)
{
    for (size_t count : { size_t(5), size_t(40), size_t(3000) }) {
        SCOPED_TRACE(count);
        std::vector<std::string> keys;
        // 7919 and 100003 have no common factor, so the keys are all different for any count used
        // here, while their numbers jump about instead of rising steadily.
        for (size_t i = 0; i < count; ++i)
            keys.push_back("key_" + std::to_string(i * 7919 % 100003));
        // A value is the key's index plus the offset wherever the key is written, so reversing the
        // order changes the text but not what each key must give.
        auto object = [&](bool reversed, size_t offset) {
            std::string text = "{";
            for (size_t n = 0; n < count; ++n) {
                size_t i = reversed ? count - 1 - n : n;
                text += (n ? ",\"" : "\"") + keys[i] + "\":" + std::to_string(i + offset);
            }
            return text + "}";
        };
        // The five elements are two objects in order, a small one with other keys, one in reverse
        // and one in order again. A guess based on the object before is right for the second and
        // wrong for most keys of the third and fourth.
        std::string text = "[" + object(false, 0) + "," + object(false, 1) + ",{\"key_0\":{\"other\":1,\"key_"
            + std::to_string(7919 % 100003) + "\":2}}," + object(true, 2) + "," + object(false, 3) + "]";
        auto decoded = objectFromJSONString(text);
        ASSERT_TRUE(decoded.array());
        const auto& array = *decoded.array();
        ASSERT_EQ(array.count(), 5u);
        for (size_t element : { 0, 1, 3, 4 }) {
            auto* dictionary = array[element].dictionary();
            ASSERT_TRUE(dictionary);
            ASSERT_EQ(dictionary->count(), count);
            // The small object at index 2 has no offset of its own, so elements 3 and 4 carry the
            // offsets 2 and 3.
            size_t offset = element < 3 ? element : element - 1;
            for (size_t i = 0; i < count; ++i) {
                const JXValue* value = dictionary->objectForKey(keys[i]);
                ASSERT_TRUE(value) << keys[i];
                EXPECT_EQ(value->integerValue(), int64_t(i + offset)) << keys[i];
            }
        }
        // key_7919 belongs to the large objects too, but here it follows "other" inside a nested
        // object, so it must be found outside its usual surroundings.
        auto* inner = array[2].dictionary()->objectForKey("key_0")->dictionary();
        ASSERT_TRUE(inner);
        EXPECT_EQ(inner->begin()[1].keyView(), "key_7919");
        EXPECT_EQ(describe(decoded.value()),
            describe(objectFromJSONStringWithParseOptions(text, JXParseOptionComments).value()));
    }
}

// Short strings are copied sixteen bytes at a time, up to two of them: each keeps exactly its own
// text, NUL-terminated, wherever it falls in the document's memory, up to the end of each block.
TEST(JSONDecoder, ShortStringsKeepExactlyTheirText)
{
    std::string text = "[";
    std::vector<std::string> strings;
    for (size_t i = 0; i < 60000; ++i) {
        // Lengths run from 0 to 41, so some strings need more than the thirty-two bytes that two
        // block copies cover.
        std::string string(i % 42, char('a' + i % 26));
        if (!string.empty())
            string.back() = char('A' + i % 26);
        strings.push_back(string);
        text += (i ? ",\"" : "\"") + string + "\"";
    }
    text += "]";
    auto decoded = objectFromJSONString(text);
    ASSERT_TRUE(decoded.array());
    ASSERT_EQ(decoded.array()->count(), strings.size());
    for (size_t i = 0; i < strings.size(); ++i) {
        const JXValue& value = (*decoded.array())[i];
        ASSERT_EQ(value.string(), strings[i]) << i;
        // The byte just past the text is read directly, since comparing the strings would not
        // notice a missing terminator.
        ASSERT_EQ(value.stringBytes()[strings[i].size()], '\0') << i;
    }
}

// A key is guessed from the object before, and may be taken from the input at once when the input
// spells it out without escapes: keys that needed escapes, and input that only looks like a key,
// are still read as they are written.
TEST(JSONDecoder, GuessedKeysAreReadStrictly)
{
    struct Case {
        const char* text;
        bool valid;
    };
    // The risky rows spell in the second key what the first key decodes to. "a\"b" decodes to a"b,
    // yet a"b in the input ends the string after a. "a\\b" decodes to a, a backslash and b, while
    // the input a\b means a and a backspace, so that row is valid but its two keys differ. A raw
    // tab is refused although the escaped one before it was fine.
    const Case cases[] = {
        { R"([{"kA":1},{"kA":2}])", true },
        { R"([{"k\u0041":1},{"kA":2}])", true },
        { R"([{"kA":1},{"k\u0041":2}])", true },
        { R"([{"a\"b":1},{"a\"b":2}])", true },
        { R"([{"a\"b":1},{"a"b":2}])", false },
        { R"([{"a\\b":1},{"a\b":2}])", true },
        { "[{\"a\\tb\":1},{\"a\tb\":2}]", false },
        { R"([{"k":1,"long_key_of_thirty_bytes_each":2},{"k":1,"long_key_of_thirty_bytes_each":2}])", true },
        { R"([{"k":1,"long_key_of_thirty_bytes_each":2},{"k":1,"long_key_of_thirty_bytes_eacH":2}])", true },
        { R"([{"k":1,"long_key_of_thirty_bytes_each":2},{"k":1,"long_key_of_thirty_bytes_each)", false },
        { R"([{"k":1,"ab":2},{"k":1,"ab)", false },
        { R"([{"k":1,"ab":2},{"k":1,"ab"})", false },
        // The key before the last at the same place.
        { R"([{"kA":1},{"kB":2},{"kA":3},{"kB":4}])", true },
        { R"([{"kA":1},{"kB":2},{"kAB":3}])", true },
        { R"([{"kA":1},{"kB":2},{"k\u0041":3}])", true },
        { R"([{"kA":1},{"kB":2},{"kA)", false },
        { R"([{"kA":1},{"kB":2},{"kA"})", false },
        { R"([{"a\"b":1},{"kB":2},{"a\"b":3}])", true },
        { R"([{"a\"b":1},{"kB":2},{"a"b":3}])", false },
        // The first key of the objects held by one key, and by the empty key.
        { R"([{"h":{"kA":1}},{"h":{"kA":2,"kB":3}},{"h":{"kB":4}}])", true },
        { R"([{"h":[{"kA":1}]},{"h":[{"kAB":2}]}])", true },
        { R"([{"h":{"kA":1}},{"h":{"kA)", false },
        { R"([{"":{"kA":1}},{"":{"":{"kA":2}}}])", true },
        { R"([{"":{"kA":1}},{"":{"kA)", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ns::Error strictError;
        ns::Error fullError;
        // No options selects the reading that guesses keys; the comment option below selects the
        // token parser, which serves as the reference.
        auto strict = objectFromJSONStringWithParseOptions(c.text, 0, &strictError);
        auto full = objectFromJSONStringWithParseOptions(c.text, JXParseOptionComments, &fullError);
        EXPECT_EQ(bool(strict), c.valid);
        EXPECT_EQ(bool(full), c.valid);
        if (strict && full) {
            EXPECT_EQ(describe(strict.value()), describe(full.value()));
            auto* first = (*strict.array())[0].dictionary();
            auto* second = (*strict.array())[1].dictionary();
            // Two keys share one address exactly when their texts are equal: a wrong guess would
            // share too much, and a missed one too little. Each valid row has at least two objects
            // with a member each, which these lines rely on.
            EXPECT_EQ(
                first->begin()->key == second->begin()->key, first->begin()->keyView() == second->begin()->keyView());
        } else {
            // Being refused is not enough: a guess that fails halfway must end in the same message
            // as the ordinary reading.
            EXPECT_EQ(strictError.userInfo()[ns::NSLocalizedDescriptionKey].string(),
                fullError.userInfo()[ns::NSLocalizedDescriptionKey].string());
        }
    }
}

// The run of whitespace after a comma is expected to be as long as the one after the container's
// last comma, and one space after a colon: runs that grow, shrink, mix kinds of whitespace or
// reach the end of the input are read as they are. A whole document makes the tree the token
// parser makes; every proper prefix, and every copy with a whitespace byte turned into one that is
// not whitespace, is refused.
TEST(JSONDecoder, IndentationThatChangesIsReadExactly)
{
    // The lengths cluster around eight and sixteen bytes and twice sixteen, where reading
    // whitespace in blocks could go wrong by one.
    const size_t lengths[] = { 0, 1, 2, 7, 14, 15, 16, 17, 31 };
    auto run = [](size_t length, char first) {
        std::string text(length, ' ');
        // Every fifth place gets another kind of whitespace. A run of 7 is the given first
        // character, four blanks, a carriage return and a blank; length 0 stays empty.
        for (size_t i = 0; i < length; i += 5)
            text[i] = i ? "\t\r\n "[i % 4] : first;
        return text;
    };
    for (size_t usual : lengths) {
        for (size_t other : lengths) {
            // The usual run sets the expectation and the other one breaks it. Since the usual run
            // comes back afterwards, recovering from a wrong guess is tested too.
            std::string a = run(usual, '\n');
            std::string b = run(other, '\t');
            std::string text = "{\"k\": [1," + a + "2," + a + "3," + b + "4," + a + "{\"x\":" + b + "5," + a
                + "\"y\": 6," + a + "\"z\": \"w\"," + b + "\"v\":true}]," + a + "\"l\": " + b + "[]," + a + "\"m\":7}";
            SCOPED_TRACE(text);
            auto strict = objectFromJSONString(text);
            auto full = objectFromJSONStringWithParseOptions(text, JXParseOptionComments);
            ASSERT_TRUE(strict);
            ASSERT_TRUE(full);
            EXPECT_EQ(describe(strict.value()), describe(full.value()));
            // Without its final brace the document is incomplete, so a prefix of any length must
            // fail, including one that ends inside a run.
            for (size_t length = 0; length < text.size(); ++length)
                EXPECT_FALSE(objectFromJSONString(std::string_view(text).substr(0, length))) << length;
            // No string in this text contains whitespace, so every such byte stands between
            // tokens, and replacing it must break the document.
            for (size_t i = 0; i < text.size(); ++i) {
                if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n')
                    continue;
                // Vertical tab and form feed count as space in C's isspace but not in JSON; x is
                // simply a stray letter.
                for (char stranger : { 'x', '\v', '\f' }) {
                    std::string changed = text;
                    changed[i] = stranger;
                    EXPECT_FALSE(objectFromJSONString(changed)) << i << " " << int(stranger);
                }
            }
        }
    }
}

// Dictionaries of as many members as one made before take its index when their keys are the same:
// those whose keys differ in one key, in order or in a repeat still find every member, and a
// mutable one that changes leaves the other as it was.
TEST(JSONDecoder, DictionariesOfOneShapeStayApart)
{
    auto keys = [](size_t count) {
        std::vector<std::string> list;
        for (size_t i = 0; i < count; ++i)
            list.push_back("member_" + std::to_string(i));
        return list;
    };
    struct Case {
        const char* name;
        std::vector<std::string> first;
        std::vector<std::string> second;
    };
    // One key in the middle differs while the count and all the other places agree, so matching on
    // the count or on the first and last keys would not be enough.
    auto changed = keys(12);
    changed[7] = "member_x";
    auto reordered = keys(12);
    std::swap(reordered[2], reordered[9]);
    // member_4 now stands at places 4 and 11 and member_11 is gone. The twelve written members
    // make eleven entries, and member_4 holds the offset plus 11.
    auto repeated = keys(12);
    repeated[11] = repeated[4];
    const Case cases[] = {
        { "same", keys(12), keys(12) },
        { "one key other", keys(12), changed },
        { "two keys swapped", keys(12), reordered },
        { "repeat in the first", repeated, keys(12) },
        { "repeat in the second", keys(12), repeated },
        { "fewer", keys(12), keys(11) },
    };
    auto object = [](const std::vector<std::string>& names, int offset) {
        std::string text = "{";
        for (size_t i = 0; i < names.size(); ++i)
            text += (i ? ",\"" : "\"") + names[i] + "\":" + std::to_string(offset + int(i));
        return text + "}";
    };
    // Each key's value, the last for a repeated key.
    auto expected = [](const std::vector<std::string>& names, int offset) {
        std::map<std::string, int64_t> values;
        for (size_t i = 0; i < names.size(); ++i)
            values[names[i]] = offset + int(i);
        return values;
    };
    // The count catches entries too many, the loop catches missing or misplaced ones, and an
    // absent key must give a null pointer and not a neighbour's value.
    auto holds = [](const JXDictionary& dictionary, const std::map<std::string, int64_t>& values) {
        EXPECT_EQ(dictionary.count(), values.size());
        for (const auto& [key, value] : values) {
            const JXValue* found = dictionary.objectForKey(key);
            EXPECT_TRUE(found && found->integerValue() == value) << key;
        }
        EXPECT_FALSE(dictionary.objectForKey("member_absent"));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The offsets 0 and 100 keep the two sets of values apart, so a value taken from the other
        // dictionary is noticed.
        std::string text = "[" + object(c.first, 0) + "," + object(c.second, 100) + "]";
        for (bool mutableCollections : { false, true }) {
            auto decoded = mutableCollections ? mutableObjectFromJSONString(text) : objectFromJSONString(text);
            ASSERT_TRUE(decoded.array());
            JXDictionary* first = (*decoded.array())[0].dictionary();
            JXDictionary* second = (*decoded.array())[1].dictionary();
            ASSERT_TRUE(first && second);
            auto firstValues = expected(c.first, 0);
            auto secondValues = expected(c.second, 100);
            holds(*first, firstValues);
            holds(*second, secondValues);
            // The immutable pass ends here, as the steps below change the first dictionary.
            if (!mutableCollections)
                continue;
            // Removing the first member is the hardest case for an index of places, since every
            // other member comes after it and must still be found.
            first->removeObjectForKey(c.first[0]);
            firstValues.erase(c.first[0]);
            first->setObject(JXValue::integer(-1), "member_new");
            firstValues["member_new"] = -1;
            holds(*first, firstValues);
            // The second dictionary is checked again after the changes: its own first key must
            // still be there, although the same key was just removed from the other.
            holds(*second, secondValues);
            EXPECT_FALSE(second->objectForKey("member_new"));
        }
    }
}
