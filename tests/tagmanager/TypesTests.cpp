/*
 * Checks the tag manager's value types at their edges: parsing and comparing numbers, booleans,
 * turning values into plain objects and text and back, and escaping. Small builders assemble
 * lists, maps and strings from TAGValue parts, and the tests feed these to TAGTypes and
 * TAGValueEscapeUtil. Several tests walk a table of cases under SCOPED_TRACE, so a failure names
 * its case. Where a conversion reports trouble through the log, the call runs inside
 * tmtest::logged and the captured messages are checked too.
 */
#include "TagManager/Library/TAGTypes.h"
#include "TagManager/Library/TAGValueEscapeUtil.h"
#include "TagManager/Library/Util/TAGLog.h"
#include "tests/tagmanager/TagManagerTestSupport.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {

TAGValuePtr listOf(std::vector<TAGValuePtr> items)
{
    auto value = TAGValue::create(TAGValueType::List);
    // The items go in before finish(), because the finished list later reports serializedSize(), a
    // figure that depends on them.
    value->listItem = std::move(items);
    value->finish();
    return value;
}

TAGValuePtr mapOf(std::vector<std::pair<TAGValuePtr, TAGValuePtr>> entries)
{
    auto value = TAGValue::create(TAGValueType::Map);
    // Keys and values sit in two parallel arrays, so each entry pushes to both: mapKey[i] belongs
    // to mapValue[i].
    for (auto& [k, v] : entries) {
        value->mapKey.push_back(k);
        value->mapValue.push_back(v);
    }
    value->finish();
    return value;
}

TAGValuePtr strOf(const char* text) { return TAGValue::makeString(text); }

} // namespace

TEST(TAGTypedNumber, ParsesWholeTextsOnly)
{
    struct Case {
        const char* text;
        bool valid;
        bool isInt;
        double value;
    };
    // A leading space is accepted but a trailing one is not. An exponent makes the number real
    // even when its value is whole, as with 1e3. Integers past the 64-bit range saturate; the
    // literal 9223372036854775807.0 rounds to 2^63, as INT64_MAX does when converted to double, so
    // the two match exactly.
    std::vector<Case> cases {
        { " 7", true, true, 7 },
        { "-0", true, true, 0 },
        { "1e3", true, false, 1000 },
        { "1.5", true, false, 1.5 },
        { "-.5", true, false, -0.5 },
        { "12a", false, false, 0 },
        { "", false, false, 0 },
        { "12 ", false, false, 0 },
        { "inf", false, false, 0 },
        { "nan", false, false, 0 },
        { "0x10", false, false, 0 },
        { "99999999999999999999", true, true, 9223372036854775807.0 },
        { "-99999999999999999999", true, true, -9223372036854775808.0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto number = TAGTypedNumber::numberWithString(c.text);
        ASSERT_EQ(bool(number), c.valid);
        if (!number)
            continue;
        EXPECT_EQ(number->isInt64(), c.isInt);
        EXPECT_EQ(number->doubleValue(), c.value);
    }
}

TEST(TAGTypedNumber, EqualNumbersHashAlikeAndComparisonsAreExact)
{
    auto one = TAGTypedNumber::numberWithInt64(1);
    auto oneReal = TAGTypedNumber::numberWithDouble(1.0);
    // Equal numbers must hash alike whatever their storage, or a hashed lookup with 1.0 would miss
    // an entry made with 1. The same goes for -0.0 and 0, whose bits differ.
    EXPECT_TRUE(one->isEqual(*oneReal));
    EXPECT_EQ(one->hash(), oneReal->hash());
    EXPECT_EQ(TAGTypedNumber::numberWithDouble(-0.0)->hash(), TAGTypedNumber::numberWithInt64(0)->hash());

    // 2^53 + 1 has no double; the nearest double is 2^53, which is smaller.
    auto big = TAGTypedNumber::numberWithInt64((int64_t(1) << 53) + 1);
    auto bigReal = TAGTypedNumber::numberWithDouble(9007199254740992.0);
    EXPECT_EQ(big->compare(*bigReal), 1);
    EXPECT_EQ(bigReal->compare(*big), -1);
    EXPECT_FALSE(big->isEqual(*bigReal));
    EXPECT_EQ(TAGTypedNumber::numberWithInt64(2)->compare(*TAGTypedNumber::numberWithDouble(2.5)), -1);
    EXPECT_EQ(TAGTypedNumber::numberWithInt64(-3)->compare(*TAGTypedNumber::numberWithDouble(-3.5)), 1);
    // Turning INT64_MAX into a double would round it up to 2^63 and make the two look equal; an
    // exact comparison finds it one below.
    EXPECT_EQ(
        TAGTypedNumber::numberWithInt64(INT64_MAX)->compare(*TAGTypedNumber::numberWithDouble(9223372036854775808.0)),
        -1);
    EXPECT_EQ(TAGTypedNumber::numberWithDouble(NAN)->compare(*one), 0);
}

TEST(TAGTypedNumber, OutOfRangeRealsSaturate)
{
    struct Case {
        double real;
        int64_t expected;
    };
    // Reals lose their fraction toward zero, and those outside the range take the nearest limit,
    // since a plain C++ cast is undefined there. The last case, 2^63, is the smallest double above
    // INT64_MAX; NaN has no nearest limit and gives 0.
    std::vector<Case> cases {
        { 2.7, 2 },
        { -2.7, -2 },
        { 1e300, INT64_MAX },
        { -1e300, INT64_MIN },
        { INFINITY, INT64_MAX },
        { -INFINITY, INT64_MIN },
        { NAN, 0 },
        { 9223372036854775808.0, INT64_MAX },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.real);
        EXPECT_EQ(TAGTypedNumber::numberWithDouble(c.real)->int64Value(), c.expected);
    }
    // A wide integer is cut here, not clamped as the reals above are: 2^32 + 7 keeps its low 32
    // bits, which are 7.
    EXPECT_EQ(TAGTypedNumber::numberWithInt64((int64_t(1) << 32) + 7)->int32Value(), 7);
    EXPECT_EQ(TAGTypedNumber::numberWithDouble(0.5)->description(), "0.5");
    EXPECT_EQ(TAGTypedNumber::numberWithDouble(100)->description(), "100");
    EXPECT_EQ(TAGTypedNumber::numberWithDouble(1e20)->description(), "1e+20");
    EXPECT_EQ(TAGTypedNumber::numberWithInt64(-42)->description(), "-42");
}

TEST(TAGBoolean, WordsAndInstances)
{
    EXPECT_TRUE(TAGBoolean::booleanWithString("TRUE")->boolValue());
    EXPECT_FALSE(TAGBoolean::booleanWithString("False")->boolValue());
    EXPECT_EQ(TAGBoolean::booleanWithString("1"), nullptr);
    auto a = TAGBoolean::booleanWithBool(true);
    auto b = TAGBoolean::booleanWithBool(true);
    // This compares pointers: the two calls give separate instances, so equality of booleans has
    // to go through isEqual().
    EXPECT_NE(a, b);
    EXPECT_TRUE(a->isEqual(*b));
    EXPECT_EQ(a->hash(), 123u);
    EXPECT_EQ(TAGBoolean::no()->hash(), 838u);
    EXPECT_NE(TAGTypes::defaultBoolean(), std::shared_ptr<const TAGBoolean>(TAGBoolean::no()));
}

TEST(TAGTypes, ValueToString)
{
    struct Case {
        const char* name;
        TAGValuePtr value;
        std::string text;
    };
    auto templ = TAGTypes::templateToValue({ strOf("a"), strOf("b") });
    std::vector<Case> cases {
        { "integer", TAGValue::makeInteger(42), "42" },
        { "boolean", TAGValue::makeBoolean(true), "true" },
        { "list", listOf({ strOf("a"), strOf("b") }), "[a, b]" },
        { "empty list", listOf({}), "[]" },
        { "map", mapOf({ { strOf("k"), strOf("v") } }), "{k=v}" },
        { "nested",
            listOf({ TAGValue::makeInteger(1), mapOf({ { strOf("x"), listOf({ TAGValue::makeBoolean(false) }) } }) }),
            "[1, {x=[false]}]" },
        { "template", templ, "ab" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TAGTypes::valueToString(c.value), c.text);
    }
    // A template holding a macro reference has no plain object.
    auto withReference = TAGTypes::templateToValue({ strOf("a"), TAGTypes::macroReferenceToValue("m") });
    auto messages = tmtest::logged([&] { EXPECT_FALSE(TAGTypes::valueToStringIfAny(withReference)); });
    EXPECT_EQ(messages, std::vector<std::string> { "TagManager error: Trying to convert a macro reference to object" });
}

TEST(TAGTypes, ConversionsToNumbersAndBooleans)
{
    EXPECT_TRUE(TAGTypes::valueToBoolean(strOf("TRUE"))->boolValue());
    // The integer 1 is no boolean word: its text fails to parse, an error is logged and the result
    // falls back to false.
    auto messages
        = tmtest::logged([] { EXPECT_FALSE(TAGTypes::valueToBoolean(TAGValue::makeInteger(1))->boolValue()); });
    EXPECT_EQ(messages, std::vector<std::string> { "TagManager error: Failed to parse an invalid boolean: 1" });
    EXPECT_EQ(TAGTypes::valueToInt64(strOf("12")), 12);
    EXPECT_EQ(TAGTypes::valueToInt64(strOf("1.9")), 1);
    messages = tmtest::logged([] { EXPECT_EQ(TAGTypes::valueToInt64(strOf("12 ")), 0); });
    EXPECT_EQ(messages, std::vector<std::string> { "TagManager error: Failed to convert 12  to a number." });
    EXPECT_EQ(TAGTypes::valueToDouble(TAGValue::makeInteger(3)), 3.0);
    EXPECT_EQ(TAGTypes::valueToNumber(strOf("nope")), TAGTypes::defaultNumber());
    EXPECT_EQ(TAGTypes::objectToInt64(ns::Value(1e300)), INT64_MAX);
}

TEST(TAGTypes, ObjectToValue)
{
    // A real number turns into a string value and a platform bool into the integer 1; of the three
    // kinds tried here, just TAGBoolean keeps the boolean type.
    auto real = TAGTypes::objectToValue(ns::Value(1.5));
    EXPECT_EQ(real->type, TAGValueType::String);
    EXPECT_EQ(real->string, "1.5");
    auto platformBool = TAGTypes::objectToValue(ns::Value(true));
    EXPECT_EQ(platformBool->type, TAGValueType::Integer);
    EXPECT_EQ(platformBool->integer, 1);
    auto boolean = TAGTypes::objectToValue(ns::Value(TAGBoolean::booleanWithBool(true)));
    EXPECT_EQ(boolean->type, TAGValueType::Boolean);
    EXPECT_TRUE(boolean->boolean);
    auto value = TAGValue::makeString("same");
    EXPECT_EQ(TAGTypes::objectToValue(ns::Value(std::const_pointer_cast<TAGValue>(value))), value);
    auto messages = tmtest::logged([] {
        // One element that cannot be converted spoils the whole array: the result is
        // defaultValue(), not a list holding the string alone.
        EXPECT_EQ(TAGTypes::objectToValue(ns::Value::array({ "a", ns::Value(ns::Data()) })), TAGTypes::defaultValue());
    });
    EXPECT_EQ(messages,
        std::vector<std::string> { "TagManager error: Converting to Value from unknown object type: NSData" });
    auto withReference = TAGTypes::objectToValue(
        ns::Value::array({ ns::Value(std::const_pointer_cast<TAGValue>(TAGTypes::macroReferenceToValue("m"))) }));
    EXPECT_TRUE(withReference->containsReferences);
    auto fromMap = TAGTypes::valueToObject(TAGTypes::objectToValue(ns::Value::dictionary({ { "k", 5 } })));
    ASSERT_TRUE(fromMap);
    EXPECT_EQ(TAGTypes::objectToString(fromMap), "{k=5}");
}

TEST(TAGTypes, SharedPartsCannotBlowUpConversions)
{
    // 64 levels, each a list holding the level below twice: 2^64 leaves when unfolded.
    TAGValuePtr value = strOf("leaf");
    // Memory grows by one list per level while the unfolded size doubles, 2, 4, 8 and so on, so
    // code that visited each leaf would never finish in practice.
    for (int i = 0; i < 64; ++i)
        value = listOf({ value, value });
    EXPECT_EQ(value->serializedSize(), TAGValue::kHugeSize);
    // Both conversions have to give up instead of walking the whole value; that the test ends at
    // all is part of the check.
    auto messages = tmtest::logged([&] {
        EXPECT_FALSE(TAGTypes::valueToObject(value));
        EXPECT_EQ(TAGTypes::valueToString(value), "");
    });
    EXPECT_FALSE(messages.empty());
}

TEST(TAGValueEscapeUtil, Escapings)
{
    TAGValueAndStatic pair { strOf("a b"), true, false };
    // Escaping 12 runs twice in order: the space becomes %20, then the percent sign itself is
    // encoded as %25, giving a%2520b.
    auto twice = TAGValueEscapeUtil::applyEscapings({ 12, 12 }, pair);
    EXPECT_EQ(twice.value->string, "a%2520b");
    EXPECT_TRUE(twice.isStatic);
    EXPECT_EQ(TAGValueEscapeUtil::applyEscapings({}, pair).value, pair.value);
    std::vector<std::string> messages = tmtest::logged([&] {
        auto result = TAGValueEscapeUtil::applyEscapings({ 1, 12 }, pair);
        EXPECT_EQ(result.value->string, "a%20b");
    });
    EXPECT_EQ(messages, std::vector<std::string> { "TagManager error: Unsupported Value Escaping: 1" });
    TAGValueAndStatic integer { TAGValue::makeInteger(3), false, false };
    // An integer is not escaped: it comes back as the same object, and each of the two codes logs
    // its own message.
    messages = tmtest::logged([&] {
        EXPECT_EQ(TAGValueEscapeUtil::applyEscapings({ 12, 12 }, integer).value, integer.value);
    });
    EXPECT_EQ(messages.size(), 2u);
}
