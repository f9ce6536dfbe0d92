/*
 * Checks JSONSerialization through the small read() helper, from accepted fragments and containers
 * to refused text and nesting limits. Small inputs are compared with literal values. Larger ones
 * are generated by object() and member(), read both by ns and by Python's json module, and
 * compared by sameInOrder, which also looks at the order of keys. Python's answer comes back as
 * JSON and passes through read() again, so both sides are ns::Value trees. Sizes cluster around
 * 4096 members or elements, where the reader's handling of large containers begins.
 */
#include "ns/JSONSerialization.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using ns::JSONSerialization;

namespace {

// With the default options of 0 a bare top-level value is refused; tests that want one pass
// FragmentsAllowed.
ns::ErrorOr<ns::Value> read(std::string_view text, uint32_t options = 0)
{
    return JSONSerialization::JSONObjectWithBytes(text, options);
}

} // namespace

TEST(JSONSerialization, TopLevelFragmentsOnlyWhenAllowed)
{
    struct Case {
        const char* text;
        ns::Value value;
    };
    // Each text is read twice, once with fragments allowed and once without. The largest unsigned
    // 64-bit number is among them because it does not fit a signed one.
    const Case cases[] = {
        { "42", 42 },
        { " \"s\" ", "s" },
        { "true", true },
        { "false", false },
        { "null", ns::Value() },
        { "-1.5", -1.5 },
        { "18446744073709551615", static_cast<unsigned long long>(UINT64_MAX) },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto allowed = read(c.text, JSONSerialization::FragmentsAllowed);
        ASSERT_TRUE(allowed.hasValue()) << allowed.error().description();
        EXPECT_EQ(allowed.value(), c.value);
        // Kind is checked besides equality, so a result that compares equal but is held as another
        // kind still fails.
        EXPECT_EQ(allowed.value().kind(), c.value.kind());
        auto refused = read(c.text);
        ASSERT_TRUE(refused.isError());
        EXPECT_EQ(refused.error().domain(), ns::NSCocoaErrorDomain);
        EXPECT_EQ(refused.error().code(), ns::NSPropertyListReadCorruptError);
    }
}

TEST(JSONSerialization, ContainersKeepTheDocumentOrder)
{
    auto value = read(R"({"z":1,"a":[true,null,"x",-0,2.5],"m":{},"z":3})");
    ASSERT_TRUE(value.hasValue());
    EXPECT_EQ(value->dictionary().keys(), (std::vector<std::string> { "z", "a", "m" }));
    EXPECT_EQ((*value)["z"], ns::Value(3));
    EXPECT_TRUE((*value)["a"][1].isNull());
    // -0.0 == 0.0 holds, so comparing values could not show a lost minus; the sign bit can.
    EXPECT_TRUE(std::signbit((*value)["a"][3].doubleValue()));
}

// Objects large enough to be sized ahead, with strings that hold the characters of structure, nested
// containers between members and a repeated key, read like small ones.
TEST(JSONSerialization, LargeObjectsReadLikeSmallOnes)
{
    // One below, at and one above 4096, then a size well past it.
    for (size_t members : { 4095, 4096, 4097, 20000 }) {
        SCOPED_TRACE(members);
        std::string text = "{";
        for (size_t i = 0; i < members; ++i) {
            if (i != 0)
                text += ",";
            text += "\"m" + std::to_string(i) + "\":";
            // The string holds an escaped quote, a brace and a comma, and ends in an escaped
            // backslash. A scan that misjudged the escapes would take the string to end early, or
            // to run on past its closing quote, and miscount the members.
            if (i % 5 == 1)
                text += "\"a \\\"}, \\\\\"";
            else if (i % 5 == 2)
                text += "{\"x\":[1,{\"y\":\"]\"}],\"z\":\"}\"}";
            else
                text += std::to_string(i);
        }
        // The repeated key replaces the value of m0 but adds no member, so the size below stays at
        // members and m0 stays first.
        text += ",\"m0\":\"last\"}";
        auto value = read(text);
        ASSERT_TRUE(value.hasValue()) << value.error().description();
        const auto& object = value->dictionary();
        ASSERT_EQ(object.size(), members);
        EXPECT_EQ(object.begin()->first, "m0");
        EXPECT_EQ(object["m0"].string(), "last");
        EXPECT_EQ(object["m1"].string(), "a \"}, \\");
        EXPECT_EQ(object["m2"]["x"][1]["y"].string(), "]");
        auto keys = object.keys();
        for (size_t i = 0; i < members; ++i)
            ASSERT_EQ(keys[i], "m" + std::to_string(i));
        // Cut short, inside a string or before the closing brace, it is refused.
        EXPECT_TRUE(read(text.substr(0, text.size() - 1)).isError());
        // Four characters fewer removes the last two letters, the quote and the brace, so the text
        // stops inside the string at "la".
        EXPECT_TRUE(read(text.substr(0, text.size() - 4)).isError());
    }
}

namespace {

// The document as Python's json module reads it, written back without repeated keys: a key given
// again keeps its first place and takes its last value there too.
ns::Value readByPython(const std::string& text)
{
    // Python's dict keeps the place of a key's first insertion when its value is replaced, which
    // gives the order the comparison expects.
    auto out = test::python("import json, sys\nprint(json.dumps(json.loads(sys.stdin.read())))", {}, text);
    auto value = read(out);
    EXPECT_TRUE(value.hasValue()) << out.substr(0, 200);
    // On failure a null value is returned so that the caller can go on; its comparison then
    // reports differing kinds.
    return value.hasValue() ? value.value() : ns::Value();
}

// Equal values, with the members of every object in the same order.
testing::AssertionResult sameInOrder(const ns::Value& ours, const ns::Value& expected, const std::string& where = "$")
{
    // Kinds come first, so the branches below can treat both sides as the same sort of container.
    if (ours.kind() != expected.kind())
        return testing::AssertionFailure() << where << ": kinds differ";
    if (ours.isDictionary()) {
        auto keys = ours.dictionary().keys();
        auto expectedKeys = expected.dictionary().keys();
        // Comparing the key lists as vectors catches a missing key and a changed order in one
        // step, and makes it sure that both lookups below find their key.
        if (keys != expectedKeys)
            return testing::AssertionFailure()
                << where << ": " << keys.size() << " keys, " << expectedKeys.size() << " expected, or in another order";
        for (auto& key : keys) {
            // The first difference ends the walk. The path grows on the way down, so a message can
            // name a spot such as $.k2[1].in.
            if (auto same = sameInOrder(ours[key], expected[key], where + "." + key); !same)
                return same;
        }
        return testing::AssertionSuccess();
    }
    if (ours.isArray()) {
        if (ours.count() != expected.count())
            return testing::AssertionFailure()
                << where << ": " << ours.count() << " elements, " << expected.count() << " expected";
        for (size_t i = 0; i < ours.count(); ++i) {
            if (auto same = sameInOrder(ours[i], expected[i], where + "[" + std::to_string(i) + "]"); !same)
                return same;
        }
        return testing::AssertionSuccess();
    }
    if (!(ours == expected))
        return testing::AssertionFailure()
            << where << ": " << ours.description() << " instead of " << expected.description();
    return testing::AssertionSuccess();
}

// The value depends on i and not on the key, so a repeated key brings a new value and often
// another kind. For key "k" and i = 2 the result is "k":[2,{"in":"{["}].
std::string member(const std::string& key, size_t i)
{
    // Values of every kind, and containers whose strings hold the characters of structure.
    switch (i % 4) {
    case 0:
        return "\"" + key + "\":" + std::to_string(i);
    case 1:
        return "\"" + key + "\":\"v" + std::to_string(i) + " ],}\"";
    case 2:
        return "\"" + key + "\":[" + std::to_string(i) + ",{\"in\":\"{[\"}]";
    default:
        return "\"" + key + "\":{\"n\":" + std::to_string(i) + "}";
    }
}

// keyOf maps a position to its key, which lets a caller choose where keys repeat. With "k" for
// both of two members, the text is {"k":0,"k":"v1 ],}"}.
std::string object(size_t members, const std::function<std::string(size_t)>& keyOf)
{
    std::string text = "{";
    for (size_t i = 0; i < members; ++i)
        text += (i ? "," : "") + member(keyOf(i), i);
    return text + "}";
}

} // namespace

// Repeated keys in objects of every size, and arrays around the size from which the reader counts
// what is still to come, read as Python's json module reads them.
TEST(JSONSerialization, RepeatedKeysAndLongArraysReadAsPythonReadsThem)
{
    struct Case {
        const char* name;
        std::string text;
    };
    auto distinct = [](size_t i) { return "k" + std::to_string(i); };
    // With one key 6000 times, a single member is left, holding {"n":5999} from the last position.
    // In the third case positions from 8000 on return to k0 to k2 and also bring in k3 to k49 for
    // the first time. In the fifth, position 4097 repeats k1, just after 4096 members have gone
    // by.
    std::vector<Case> cases {
        { "one key again and again", object(6000, [](size_t) { return std::string("k"); }) },
        { "twenty keys in turn", object(6000, [](size_t i) { return "k" + std::to_string(i % 20); }) },
        { "a few keys then many new ones then the first again",
            object(9000, [](size_t i) { return "k"
                                            + std::to_string(i < 100 ? i % 3
                                                    : i < 8000       ? i
                                                                     : i % 50); }) },
        { "many new keys then every one again",
            object(10000, [](size_t i) { return "k" + std::to_string(i % 5000); }) },
        { "a repeated key right after the count ahead",
            object(4200, [](size_t i) { return "k" + std::to_string(i == 4097 ? 1 : i); }) },
        { "distinct keys", object(5000, distinct) },
    };
    for (size_t elements : { 1, 4095, 4096, 4097, 10000 }) {
        // The array is left open here, because the two uses below close it differently: one stands
        // alone, the other is followed by another member, so the reader must stop at the right
        // bracket.
        std::string text = "[";
        for (size_t i = 0; i < elements; ++i)
            text += (i ? "," : "") + (i % 7 == 3 ? "[" + std::to_string(i) + ",\"],[\"]" : std::to_string(i % 3));
        cases.push_back({ "array", text + "]" });
        cases.push_back({ "array in an object", "{\"a\":" + text + "],\"b\":1}" });
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ours = read(c.text);
        ASSERT_TRUE(ours.hasValue()) << ours.error().description();
        EXPECT_TRUE(sameInOrder(ours.value(), readByPython(c.text)));
        // Cut short at the end it is refused.
        EXPECT_TRUE(read(c.text.substr(0, c.text.size() - 1)).isError());
    }
}

TEST(JSONSerialization, RefusesWhatIsNotStrictJSON)
{
    // Fragments are allowed here, so a refusal comes from the text itself and not from the rule on
    // top-level values. The list includes a lone surrogate escape, a byte that is not UTF-8, a
    // number beyond the range of double, a raw newline in a string and a leading byte order mark.
    for (const char* text : { "", "  ", "[1] x", "// c\n[1]", "[1,]", "{\"a\" 1}", "[\"\xFF\"]", "[\"\\ud800\"]",
             "[01]", "[1e999]", "[\"a\nb\"]", "{\"a\":1,}", "[1", "\xEF\xBB\xBF[]" }) {
        SCOPED_TRACE(text);
        auto result = read(text, JSONSerialization::FragmentsAllowed);
        ASSERT_TRUE(result.isError());
        EXPECT_FALSE(result.error().userInfo()["NSDebugDescription"].string().empty());
    }
    // Whitespace after the value is accepted, unlike the stray x in the list above.
    EXPECT_TRUE(read("[1] \r\n\t").hasValue());
}

TEST(JSONSerialization, NestingDepthIsLimited)
{
    // 512 nested arrays, properly closed, must still be read.
    std::string ok(512, '[');
    ok += std::string(512, ']');
    EXPECT_TRUE(read(ok).hasValue());
    // A reader that recursed without a bound could run out of stack here instead of returning an
    // error. Objects get the same check below, since their nesting passes through keys and colons
    // as well.
    EXPECT_TRUE(read(std::string(100000, '[')).isError());
    std::string objects;
    for (int i = 0; i < 100000; ++i)
        objects += "{\"a\":";
    EXPECT_TRUE(read(objects).isError());
}
