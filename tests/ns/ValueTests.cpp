/*
 * Checks how dynamically typed values convert, compare, hash, copy and print, how dictionaries
 * keep order and find keys, how errors travel through NS_TRY, and how classes are found by name.
 * Expected answers come from tables written out here, from a std::map and a key vector filled in
 * step with the dictionary, or from the allocator's byte count. The state shared beyond one test
 * is process-wide: the class registry, filled partly at namespace scope and partly inside a test,
 * and the heap count, read just before and after one decode.
 */
#include "ns/Error.h"
#include "ns/JSONSerialization.h"
#include "ns/Value.h"
#include "support/Sanitizers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <malloc.h>
#include <map>
#include <thread>
#include <type_traits>
#include <unordered_set>

using ns::Value;

namespace {

struct ConversionCase {
    Value input;
    int32_t intValue;
    int64_t integerValue;
    double doubleValue;
    bool boolValue;
};

TEST(Value, ConversionsFollowThePlatform)
{
    // Strings are read from the front up to the first character that does not fit: " 1.5e2x" gives
    // 1 as an integer, which ends at the point, and 150 as a double, which takes the exponent.
    // Strings out of range clamp, so "99999999999" gives 2147483647 in 32 bits. The number 1e300
    // gives -1 there instead, which is what the low 32 bits of the largest int64_t read as. Data
    // is not parsed as text.
    const ConversionCase cases[] = {
        { Value("12abc"), 12, 12, 12, true },
        { Value("  -7 apples"), -7, -7, -7, true },
        { Value("+3"), 3, 3, 3, true },
        { Value("abc"), 0, 0, 0, false },
        { Value(""), 0, 0, 0, false },
        { Value("YES"), 0, 0, 0, true },
        { Value("yes"), 0, 0, 0, true },
        { Value("true"), 0, 0, 0, true },
        { Value("NO"), 0, 0, 0, false },
        { Value("0"), 0, 0, 0, false },
        { Value("007"), 7, 7, 7, true },
        { Value(" 1.5e2x"), 1, 1, 150, true },
        { Value("99999999999"), std::numeric_limits<int32_t>::max(), 99999999999LL, 99999999999.0, true },
        { Value("-99999999999999999999999"), std::numeric_limits<int32_t>::min(), std::numeric_limits<int64_t>::min(),
            -99999999999999999999999.0, true },
        { Value(true), 1, 1, 1, true },
        { Value(2.9), 2, 2, 2.9, true },
        { Value(-2.9), -2, -2, -2.9, true },
        { Value(1e300), -1, std::numeric_limits<int64_t>::max(), 1e300, true },
        { Value(0.0), 0, 0, 0, false },
        { Value(), 0, 0, 0, false },
        { Value(ns::Data::fromString("12")), 0, 0, 0, false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.input.description());
        EXPECT_EQ(c.input.intValue(), c.intValue);
        EXPECT_EQ(c.input.integerValue(), c.integerValue);
        EXPECT_DOUBLE_EQ(c.input.doubleValue(), c.doubleValue);
        EXPECT_EQ(c.input.boolValue(), c.boolValue);
    }
}

TEST(Value, NumbersCompareAndHashByValueAcrossTypes)
{
    // The last pair is 2 to the 63rd, one more than int64_t can hold and exact as a double, so the
    // match can come neither from a signed conversion nor from rounding.
    const std::pair<Value, Value> equal[] = {
        { Value(1), Value(1.0) },
        { Value(true), Value(1) },
        { Value(uint64_t(5)), Value(int64_t(5)) },
        { Value(uint64_t(1) << 63), Value(9223372036854775808.0) },
    };
    for (auto& [a, b] : equal) {
        SCOPED_TRACE(a.description() + " vs " + b.description());
        EXPECT_EQ(a, b);
        // Equal values must hash alike, or an unordered container would search the wrong bucket
        // and miss a key it holds.
        EXPECT_EQ(a.hash(), b.hash());
    }
    // Both sides have the same 64 bits; only a comparison that minds the sign tells them apart.
    EXPECT_NE(Value(-1), Value(std::numeric_limits<uint64_t>::max()));
    EXPECT_NE(Value(1), Value(1.5));
    EXPECT_NE(Value(1), Value("1"));
    EXPECT_TRUE(Value(uint64_t(7)).isUnsigned());
    EXPECT_FALSE(Value(int64_t(7)).isUnsigned());
}

TEST(Value, DictionaryKeepsInsertionOrderAndReplacesInPlace)
{
    ns::Dictionary d;
    // Keys go in from k39 down to k0, so insertion order differs from sorted order, and k20, set
    // when i is 19, sits at position 19.
    for (int i = 0; i < 40; ++i)
        d.set("k" + std::to_string(39 - i), i);
    d.set("k20", "replaced");
    ASSERT_EQ(d.size(), 40u);
    EXPECT_EQ(d.begin()->first, "k39");
    EXPECT_EQ(d["k20"].string(), "replaced");
    EXPECT_EQ(d.keys()[19], "k20");
    EXPECT_TRUE(d.remove("k39"));
    EXPECT_FALSE(d.contains("k39"));
    EXPECT_EQ(d["k0"].intValue(), 39);
    EXPECT_TRUE(d["missing"].isNull());

    // Filled in reverse, this holds the same pairs in another order; equality must look at the
    // pairs alone.
    ns::Dictionary reordered;
    auto keys = d.keys();
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        reordered.set(*it, d[*it]);
    EXPECT_EQ(Value(d), Value(reordered));
}

// Sizes on both sides of the point where lookups start going through the key index, and across
// several growths of it, built key by key or reserved first; checked against an ordered model.
TEST(Value, DictionaryOfAnySizeFindsEveryKeyOnce)
{
    for (size_t size : { 0, 5, 11, 12, 13, 64, 1000, 5000 }) {
        for (bool reserved : { false, true }) {
            SCOPED_TRACE(std::to_string(size) + (reserved ? " reserved" : ""));
            ns::Dictionary d;
            if (reserved)
                d.reserve(size);
            std::map<std::string, int> model;
            std::vector<std::string> order;
            for (size_t i = 0; i < size; ++i) {
                // 7919 and 100003 share no factor, so the numbers arrive scattered yet do not
                // repeat within 5000 steps. A remainder is never 100003 itself, which is why that
                // key can be looked up below as absent.
                std::string key = "key" + std::to_string(i * 7919 % 100003);
                d.set(key, int(i));
                model[key] = int(i);
                order.push_back(key);
                // Every third key is set again: its value changes, its place does not.
                if (i % 3 == 0) {
                    // At i = 6 this sets the key added at i = 3 to -6. The model takes the same
                    // change but order does not, so a key that moved or appeared twice would show
                    // in the comparison of keys below.
                    d.set(order[i / 2], -int(i));
                    model[order[i / 2]] = -int(i);
                }
            }
            ASSERT_EQ(d.size(), model.size());
            EXPECT_EQ(d.keys(), order);
            for (auto& [key, value] : model)
                EXPECT_EQ(d[key].intValue(), value) << key;
            EXPECT_FALSE(d.contains("key100003"));
            EXPECT_FALSE(d.contains(""));

            // Every other key goes; the rest keep their values and order.
            for (size_t i = 0; i < order.size(); i += 2) {
                EXPECT_TRUE(d.remove(order[i]));
                model.erase(order[i]);
            }
            ASSERT_EQ(d.size(), model.size());
            for (size_t i = 0; i < order.size(); ++i)
                EXPECT_EQ(d.contains(order[i]), i % 2 == 1) << order[i];
            for (auto& [key, value] : model)
                EXPECT_EQ(d[key].intValue(), value) << key;
        }
    }
}

// appendUnchecked adds an entry without looking for its key, so the second k7 makes 3001 entries
// out of 3000 keys, and lookup answers 7 rather than -1. A caller who needs each key once must
// make sure of it beforehand; set and fromEntries keep the last value instead.
TEST(Value, AppendedKeysAreFoundAndTheFirstOfTwoEqualKeysWins)
{
    ns::Dictionary d;
    for (int i = 0; i < 3000; ++i)
        d.appendUnchecked("k" + std::to_string(i), i);
    d.appendUnchecked("k7", -1);
    ns::Dictionary copy = d;
    for (const ns::Dictionary* dictionary : { &d, &copy }) {
        EXPECT_EQ(dictionary->size(), 3001u);
        EXPECT_EQ((*dictionary)["k7"].intValue(), 7);
        EXPECT_EQ((*dictionary)["k2999"].intValue(), 2999);
    }
}

// Made at once from entries whose keys repeat, a dictionary is the one setting them in turn makes:
// a repeated key keeps its first place and takes its last value. Sizes on both sides of the point
// where the key index starts, and one whose index is larger than the caches; no repeat, every key
// the same, and keys repeated once or more from far back.
TEST(Value, DictionaryFromEntriesIsTheOneSetInTurnMakes)
{
    for (size_t size : { 0, 1, 2, 11, 12, 13, 100, 300000 }) {
        // 0 means no repeats. With 1, each entry after the first takes keys[i / 2], which leads
        // back to the first key, so a single key remains. With 7, entry 7 repeats the key of entry
        // 3, and entry 14 repeats entry 7, using that key a third time.
        for (size_t repeatEvery : { 0, 1, 7 }) {
            SCOPED_TRACE(std::to_string(size) + " entries, repeat every " + std::to_string(repeatEvery));
            std::vector<ns::Dictionary::Entry> entries;
            std::vector<std::string> keys;
            std::vector<std::string> order;
            std::map<std::string, int> model;
            for (size_t i = 0; i < size; ++i) {
                bool repeat = repeatEvery != 0 && i != 0 && i % repeatEvery == 0;
                std::string key = repeat ? keys[i / 2] : "key" + std::to_string(i * 7919 % 1000003);
                keys.push_back(key);
                // order gets a key at its first use only, while the model is overwritten at each
                // use; together they state the rule of first place and last value.
                if (!model.contains(key))
                    order.push_back(key);
                model[key] = int(i);
                entries.emplace_back(key, int(i));
            }
            auto d = ns::Dictionary::fromEntries(std::move(entries));
            ASSERT_EQ(d.size(), model.size());
            EXPECT_EQ(d.keys(), order);
            for (auto& [key, value] : model)
                ASSERT_EQ(d[key].intValue(), value) << key;
            EXPECT_FALSE(d.contains("key1000003"));

            // It goes on changing like any other.
            d.set("added", -1);
            EXPECT_EQ(d["added"].intValue(), -1);
            if (!order.empty()) {
                EXPECT_TRUE(d.remove(order.front()));
                EXPECT_FALSE(d.contains(order.front()));
                EXPECT_EQ(d.size(), model.size());
            }
        }
    }
}

TEST(Value, CopiesDoNotShareChanges)
{
    Value a = Value::array({ 1, 2, 3 });
    Value b = a;
    // Whether a copy is deep or shares storage until written, mutableArray must hand out storage
    // that a does not see.
    b.mutableArray().push_back(4);
    EXPECT_EQ(a.count(), 3u);
    EXPECT_EQ(b.count(), 4u);

    Value d = Value::dictionary({ { "x", 1 } });
    Value e = d;
    e.mutableDictionary().set("x", 2);
    EXPECT_EQ(d["x"].intValue(), 1);
    EXPECT_EQ(e["x"].intValue(), 2);
}

TEST(Value, WrongKindReadsAnswerEmptyValues)
{
    // Reading a value as another kind gives the empty thing of the kind asked for, so chained
    // lookups through unexpected data need no checks in between. Even string() gives "" and not
    // "5"; description() is what turns a number into text.
    Value number(5);
    EXPECT_EQ(number.string(), "");
    EXPECT_TRUE(number.array().empty());
    EXPECT_TRUE(number["key"].isNull());
    EXPECT_TRUE(number[size_t(3)].isNull());
    EXPECT_EQ(number.object(), nullptr);
    EXPECT_EQ(Value::array({ 1 })[size_t(1)], Value::null());
}

TEST(Value, DescriptionsReadLikeThePlatform)
{
    EXPECT_EQ(Value(3).description(), "3");
    EXPECT_EQ(Value(0.5).description(), "0.5");
    EXPECT_EQ(Value(2.0).description(), "2");
    EXPECT_EQ(Value(true).description(), "1");
    EXPECT_EQ(Value(ns::Data::fromString("\x01\x02\x03\x04\x05")).description(), "<01020304 05>");
    // Zero prints as the start of 2001 in UTC, so a Date counts from there and not from 1970.
    EXPECT_EQ(Value(ns::Date(0)).description(), "2001-01-01 00:00:00 +0000");
    // Dates read from foreign files may lie beyond any calendar.
    EXPECT_EQ(ns::Date(9.4e237).description(), "(invalid date)");
    EXPECT_EQ(ns::Date(-9.4e237).description(), "(invalid date)");
    EXPECT_EQ(ns::Date(std::numeric_limits<double>::quiet_NaN()).description(), "(invalid date)");
    // Items are indented by four spaces, and the string holding a space is quoted, while the plain
    // v on the next line is not.
    EXPECT_EQ(Value::array({ "a b", 1 }).description(), "(\n    \"a b\",\n    1\n)");
    EXPECT_EQ(Value::dictionary({ { "k", "v" } }).description(), "{\n    k = v;\n}");
}

TEST(Value, HashSetFindsEqualValues)
{
    // The hash and equality have to agree at depth too: 1.0 must find 1 even inside an array.
    std::unordered_set<Value, ns::ValueHash> set { Value(1), Value("one"), Value::array({ 1, 2 }) };
    EXPECT_TRUE(set.count(Value(1.0)));
    EXPECT_TRUE(set.count(Value(std::string("one"))));
    EXPECT_TRUE(set.count(Value::array({ 1.0, 2 })));
    EXPECT_FALSE(set.count(Value(2)));
}

TEST(Value, PointersAndCharactersDoNotBecomeNumbers)
{
    // Before, any pointer converted to bool and a character to its code.
    static_assert(!std::is_constructible_v<Value, int*>);
    // These are checked while compiling, so a constructor that starts to accept one of them breaks
    // the build, not the test run.
    static_assert(!std::is_constructible_v<Value, const void*>);
    static_assert(!std::is_constructible_v<Value, ns::Object*>);
    static_assert(!std::is_constructible_v<Value, void (*)()>);
    static_assert(!std::is_constructible_v<Value, char>);
    static_assert(!std::is_constructible_v<Value, char32_t>);
    static_assert(!std::is_convertible_v<int*, Value>);
    char buffer[] = "text";
    char* mutableText = buffer;
    EXPECT_EQ(Value(mutableText), Value("text"));
    // A null char pointer makes an empty string, while nullptr itself makes the null value.
    EXPECT_EQ(Value(static_cast<const char*>(nullptr)), Value(""));
    EXPECT_TRUE(Value(nullptr).isNull());
    EXPECT_EQ(Value(uint8_t(200)).integerValue(), 200);
}

// Returns a number or an error through one return type; odd input, negative included, fails with
// code 7.
ns::ErrorOr<int> half(int n)
{
    if (n % 2)
        return ns::Error::withDescription("TestDomain", 7, "odd");
    return n / 2;
}

// NS_TRY gives the value on success and otherwise returns the error from this function. For 8 the
// steps give 4 and 2; for 6 the first gives 3 and the second fails.
ns::ErrorOr<int> quarter(int n)
{
    int h = NS_TRY(half(n));
    return NS_TRY(half(h));
}

TEST(Error, ErrorOrCarriesValuesAndErrors)
{
    EXPECT_EQ(quarter(8).value(), 2);
    auto failed = quarter(6);
    ASSERT_TRUE(failed.isError());
    EXPECT_EQ(failed.error().domain(), "TestDomain");
    EXPECT_EQ(failed.error().code(), 7);
    EXPECT_EQ(failed.error().localizedDescription(), "odd");
    EXPECT_EQ(ns::Error("D", 3).localizedDescription(), "The operation couldn\xE2\x80\x99t be completed. (D error 3.)");
}

// Counts only numbers that passed, so the counter shows how far a caller got. checked must not be
// null when n is even.
ns::ErrorOr<void> requireEven(int n, int* checked)
{
    if (n % 2)
        return ns::Error::withDescription("TestDomain", 8, "odd");
    ++*checked;
    return {};
}

ns::ErrorOr<int> sumOfEvens(std::initializer_list<int> numbers, int* checked)
{
    int sum = 0;
    for (int n : numbers) {
        NS_TRY(requireEven(n, checked));
        sum += n;
    }
    return sum;
}

// Passes an error from a result holding an int on to one holding nothing, so it must carry over
// between the two types.
ns::ErrorOr<void> allEven(std::initializer_list<int> numbers, int* checked)
{
    NS_TRY(sumOfEvens(numbers, checked));
    return {};
}

TEST(Error, TryPassesOnTheErrorOfAVoidResultAndStops)
{
    int checked = 0;
    EXPECT_EQ(sumOfEvens({ 2, 4, 6 }, &checked).value(), 12);
    EXPECT_EQ(checked, 3);

    checked = 0;
    auto failed = allEven({ 2, 3, 4 }, &checked);
    ASSERT_TRUE(failed.isError());
    EXPECT_EQ(failed.error().code(), 8);
    EXPECT_EQ(checked, 1); // stopped at the first odd number
    EXPECT_TRUE(allEven({}, &checked).hasValue());
}

class Widget : public ns::Object {
public:
    std::string className() const override { return "TestWidget"; }
};
// Names its parent by string before that parent is registered. The test adds TestGadget later, so
// the chain has to be resolved when asked and not at registration.
NS_REGISTER_CLASS(Widget, "TestWidget", "TestGadget");

TEST(Object, ClassRegistryFindsClassesAndAncestors)
{
    // Has to come before the isKindOfClass checks: the way from TestWidget to NSObject leads
    // through this entry.
    ns::registerClass({ "TestGadget", "NSObject", nullptr });
    const ns::Class* cls = ns::classFromString("TestWidget");
    ASSERT_NE(cls, nullptr);
    auto made = cls->create();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->className(), "TestWidget");
    EXPECT_TRUE(made->isKindOfClass("TestGadget"));
    EXPECT_TRUE(made->isKindOfClass("NSObject"));
    EXPECT_FALSE(made->isKindOfClass("Course"));
    EXPECT_EQ(ns::classFromString("NoSuchClass"), nullptr);
}

} // namespace

namespace {

TEST(Value, LargeDictionaryReadsFromManyThreadsAtOnce)
{
    // Readers must not build anything inside a const lookup (ThreadSanitizer catches it).
    ns::Dictionary d;
    for (int i = 0; i < 100; ++i)
        d.set("key" + std::to_string(i), i);
    // Nothing is looked up in the copy before the threads start, so an index left to be built on
    // first use would be built by several of them at once.
    const ns::Dictionary copy = d;
    std::vector<std::thread> readers;
    std::atomic<int> mismatches { 0 };
    for (int t = 0; t < 4; ++t) {
        // Capturing by reference holds because the threads are joined before copy and mismatches
        // go out of scope.
        readers.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                if (copy["key" + std::to_string(i)].intValue() != i)
                    ++mismatches;
            }
        });
    }
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(mismatches.load(), 0);
    // The source can still change after being copied, and key99 must be found although an entry
    // before it is gone.
    EXPECT_TRUE(d.remove("key50"));
    EXPECT_TRUE(d["key50"].isNull());
    EXPECT_EQ(d["key99"].intValue(), 99);
}

} // namespace

namespace {

// The bytes the allocator says are in use.
#if VELTRANE_TEST_UNDER_SANITIZER
// A sanitizer puts its own allocator in place of malloc, whose counts then stay empty; that
// allocator answers instead.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
size_t heapInUse() { return __sanitizer_get_current_allocated_bytes(); }
#else
// mallinfo2 has size_t fields; the int fields of mallinfo would overflow on a large heap.
size_t heapInUse() { return mallinfo2().uordblks; }
#endif

} // namespace

// The estimate of what a decoded value holds agrees with what the allocator counts for it, for the
// shapes a feed can take: many small containers, long strings, a large indexed dictionary, deep
// nesting. The allocator's own count is the oracle. The estimate may err high (the reader shares one
// empty container among all the empty ones, which the estimate counts at each), never far low.
TEST(Value, EstimatedMemoryCostAgreesWithTheAllocator)
{
    // Writes a JSON array of count copies of item: repeat("1", 3) gives [1,1,1].
    auto repeat = [](const std::string& item, size_t count) {
        std::string text = "[";
        for (size_t i = 0; i < count; ++i)
            text += (i ? "," : "") + item;
        return text + "]";
    };
    std::string wide = "{";
    for (int i = 0; i < 50000; ++i)
        wide += (i ? ",\"" : "\"") + std::string("key number ") + std::to_string(i) + "\": " + std::to_string(i);
    wide += "}";
    struct Case {
        const char* what;
        std::string json;
    } cases[] = {
        { "empty objects", repeat("{}", 300000) },
        { "empty arrays", repeat("[]", 300000) },
        { "small numbers", repeat("1", 300000) },
        { "long strings", repeat("\"" + std::string(100, 's') + "\"", 20000) },
        { "entries of a feed",
            repeat(R"({"title": "Flash cards for the words of the week", "id": 9, "tags": ["a", "b"]})", 20000) },
        { "one wide dictionary", wide },
        { "deep nesting", std::string(400, '[') + std::string(400, ']') },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto data = ns::Data::fromString(c.json);
        // Read after the input bytes are stored and before parsing, so the difference shows what
        // the decode kept and not the text. The decoded value must stay alive until the second
        // reading.
        size_t before = heapInUse();
        auto parsed = ns::JSONSerialization::JSONObjectWithData(data, ns::JSONSerialization::FragmentsAllowed);
        ASSERT_TRUE(parsed.hasValue());
        auto value = std::move(parsed).value();
        // The value itself sits on the stack here, not on the heap.
        double held = double(heapInUse() - before) + double(sizeof(Value));
        double estimate = double(value.estimatedMemoryCost());
        // For 1,000,000 bytes held, the estimate must lie above 700,000 and below 2,000,000.
        EXPECT_GT(estimate, 0.7 * held) << "estimate " << estimate << ", held " << held;
        EXPECT_LT(estimate, 2 * held) << "estimate " << estimate << ", held " << held;
    }
}
