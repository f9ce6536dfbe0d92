/*
 * Checks the array and dictionary types that JSON decoding produces, together with their value
 * equality. Tests mostly decode a short literal and work on the container inside the returned
 * object, so that object has to outlive the raw pointers taken from it. The decode function chosen
 * decides whether mutators work or raise. Failures are compared by exception name and full reason
 * text, which makes the wording of those messages part of the tested behaviour. Mutation counters
 * link the editing tests to the enumeration tests.
 */
#include "kit/json/JXArray.h"

#include "kit/json/JSONDecoder.h"
#include "kit/json/JXDictionary.h"
#include "kit/json/JXDocument.h"
#include "kit/json/JXSerializer.h"
#include "ns/Exception.h"
#include "ns/Value.h"
#include "tests/kit/json/JSONTestSupport.h"

#include <functional>
#include <optional>

namespace {

// Passes only when both the name and the whole reason match exactly. A mismatch reports what was
// raised, and an exception of an unrelated type is not caught here, so it reaches the test
// framework.
testing::AssertionResult raises(const std::function<void()>& action, const char* name, const std::string& reason)
{
    try {
        action();
    } catch (const ns::Exception& exception) {
        if (exception.name() == name && exception.reason() == reason)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "raised " << exception.name() << " \"" << exception.reason() << "\"";
    }
    return testing::AssertionFailure() << "nothing raised";
}

} // namespace

TEST(JXArray, ImmutableArraysRefuseEveryMutation)
{
    auto object = objectFromJSONString("[1,2]");
    auto* array = object.array();
    ASSERT_TRUE(array);
    const char* inconsistency = ns::NSInternalInconsistencyException;
    EXPECT_TRUE(raises([&] { array->insertObject(JXValue(), 0); }, inconsistency,
        "*** -[JXArray insertObject:atIndex:]: mutating method sent to immutable object"));
    // Adding is expected to report the insert selector, not one of its own, whereas
    // removeLastObject below names itself.
    EXPECT_TRUE(raises([&] { array->addObject(JXValue()); }, inconsistency,
        "*** -[JXArray insertObject:atIndex:]: mutating method sent to immutable object"));
    EXPECT_TRUE(raises([&] { array->removeObjectAtIndex(0); }, inconsistency,
        "*** -[JXArray removeObjectAtIndex:]: mutating method sent to immutable object"));
    EXPECT_TRUE(raises([&] { array->removeLastObject(); }, inconsistency,
        "*** -[JXArray removeLastObject]: mutating method sent to immutable object"));
    EXPECT_TRUE(raises([&] { array->replaceObjectAtIndex(0, JXValue()); }, inconsistency,
        "*** -[JXArray replaceObjectAtIndex:withObject:]: mutating method sent to immutable object"));
    EXPECT_EQ(array->count(), 2u);
    // An immutable array can hand itself out as its copy, so this compares pointers. The mutable
    // copy is a separate ns::Array and is compared by content.
    EXPECT_EQ(array->copy(), array);
    ns::Array copy = array->mutableCopy();
    EXPECT_EQ(ns::Value(copy), ns::Value::array({ 1, 2 }));
}

TEST(JXArray, BoundsAreChecked)
{
    auto object = mutableObjectFromJSONString("[1,2]");
    auto* array = object.array();
    ASSERT_TRUE(array);
    EXPECT_TRUE(raises([&] { (void)array->objectAtIndex(2); }, ns::NSRangeException,
        "*** -[JXArray objectAtIndex:]: index (2) beyond bounds (2)"));
    // Inserting at the count is legal, so the limit in the message is count + 1: with two
    // elements, index 2 would append and index 3 is refused with bounds (3). The other calls
    // report the plain count.
    EXPECT_TRUE(raises([&] { array->insertObject(JXValue(), 3); }, ns::NSRangeException,
        "*** -[JXArray insertObject:atIndex:]: index (3) beyond bounds (3)"));
    EXPECT_TRUE(raises([&] { array->removeObjectAtIndex(2); }, ns::NSRangeException,
        "*** -[JXArray removeObjectAtIndex:]: index (2) beyond bounds (2)"));
    EXPECT_TRUE(raises([&] { array->replaceObjectAtIndex(5, JXValue()); }, ns::NSRangeException,
        "*** -[JXArray replaceObjectAtIndex:withObject:]: index (5) beyond bounds (2)"));
    EXPECT_TRUE(raises([&] { array->getObjects(nullptr, 0, 2); }, ns::NSRangeException,
        "*** -[JXArray getObjects:range:]: pointer to objects array is NULL but range length is 2"));
    JXValue buffer[4];
    // The range check reports the end of the range, not its start: 1 + 2 = 3, which is past the
    // two elements.
    EXPECT_TRUE(raises([&] { array->getObjects(buffer, 1, 2); }, ns::NSRangeException,
        "*** -[JXArray getObjects:range:]: index (3) beyond bounds (2)"));
    // Output starts at the front of the buffer whatever the range start is, so element 1, holding
    // the value 2, lands in buffer[0].
    array->getObjects(buffer, 1, 1);
    EXPECT_EQ(buffer[0].integerValue(), 2);
    // A null buffer is accepted as long as the range is empty; this must not raise.
    array->getObjects(nullptr, 0, 0);
}

TEST(JXArray, MutableArraysGrowBySixteen)
{
    auto two = mutableObjectFromJSONString("[1,2]");
    // A decoded array has no spare room, so the first insert has to grow it: 2 + 16 = 18. An empty
    // array goes to 16 on its first add.
    EXPECT_EQ(two.array()->capacity(), 2u);
    two.array()->insertObject(JXValue::integer(0), 0);
    EXPECT_EQ(two.array()->capacity(), 18u);
    two.array()->insertObject(JXValue::integer(3), 3); // at count: appends
    EXPECT_EQ(JSONString(two.value()).value_or(""), "[0,1,2,3]");

    auto empty = mutableObjectFromJSONString("[]");
    empty.array()->addObject(JXValue::real(0.5));
    EXPECT_EQ(empty.array()->capacity(), 16u);

    // The array goes from [0,1,2,3] to [0,2,3], then [false,2,3], then [false,2].
    two.array()->removeObjectAtIndex(1);
    two.array()->replaceObjectAtIndex(0, JXValue::boolean(false));
    two.array()->removeLastObject();
    EXPECT_EQ(JSONString(two.value()).value_or(""), "[false,2]");
    EXPECT_EQ(two.array()->capacity(), 18u) << "the block never shrinks";
}

TEST(JXArray, MutationsCountChangesForFastEnumeration)
{
    auto object = mutableObjectFromJSONString("[1,2,3]");
    auto* array = object.array();
    // A mutable array starts its counter at 1; the immutable dictionary tested further down reads
    // 0.
    EXPECT_EQ(array->mutations(), 1u);
    JXFastEnumerationState state;
    JXValue buffer[2];
    EXPECT_EQ(array->countByEnumerating(state, buffer, 2), 2u);
    ASSERT_NE(state.mutationsPtr, nullptr);
    uint32_t seen = *state.mutationsPtr;
    array->addObject(JXValue::integer(4));
    // The pointer refers to the live counter, so a caller notices a change by comparing it with
    // the value saved earlier. The array itself does not stop the enumeration: the next batch
    // still arrives and includes the added 4.
    EXPECT_NE(*state.mutationsPtr, seen);
    EXPECT_EQ(array->countByEnumerating(state, buffer, 2), 2u);
    EXPECT_EQ(buffer[1].integerValue(), 4);
    EXPECT_EQ(array->countByEnumerating(state, buffer, 2), 0u);

    const JXArray* snapshot = array->copy();
    EXPECT_NE(snapshot, array);
    EXPECT_FALSE(snapshot->isMutable());
    EXPECT_EQ(snapshot->count(), 4u);
}

TEST(JXDictionary, TableSizes)
{
    // The pairs sit on the edges where the table steps up: 3 members still fit 3 slots, 4 need 7,
    // 6 still fit 7, and 7 need 13. No members need no table, and a count beyond the largest size
    // also gives 0.
    const std::pair<uint64_t, uint32_t> sizes[] = { { 0, 0 }, { 1, 3 }, { 3, 3 }, { 4, 7 }, { 6, 7 }, { 7, 13 },
        { 10, 13 }, { 11, 23 }, { 18, 23 }, { 19, 41 }, { 355569000, 472907251 }, { 355570000, 0 } };
    for (auto [members, slots] : sizes) {
        SCOPED_TRACE(members);
        EXPECT_EQ(JXDictionary::tableSizeForCount(members), slots);
    }
}

TEST(JXDictionary, ImmutableDictionariesRefuseMutation)
{
    auto object = objectFromJSONString(R"({"b":1,"a":2,"c":3})");
    auto* dictionary = object.dictionary();
    ASSERT_TRUE(dictionary);
    EXPECT_TRUE(raises([&] { dictionary->setObject(JXValue(), "x"); }, ns::NSInternalInconsistencyException,
        "*** -[JXDictionary setObject:forKey:]: mutating method sent to immutable object"));
    EXPECT_TRUE(raises([&] { dictionary->removeObjectForKey("a"); }, ns::NSInternalInconsistencyException,
        "*** -[JXDictionary removeObjectForKey:]: mutating method sent to immutable object"));
    EXPECT_EQ(dictionary->copy(), dictionary);
    EXPECT_EQ(ns::Value(dictionary->mutableCopy()), ns::Value::dictionary({ { "b", 1 }, { "a", 2 }, { "c", 3 } }));
    EXPECT_EQ(dictionary->objectForKey("d"), nullptr);
    // Members keep the document's order.
    std::vector<std::string_view> keys(3);
    // No length is passed, so the key buffer must already have room for all the members. Null
    // skips the objects.
    dictionary->getObjects(nullptr, keys.data());
    EXPECT_EQ(keys, (std::vector<std::string_view> { "b", "a", "c" }));
}

TEST(JXDictionary, SettingAndRemovingKeepsEveryOtherMemberFindable)
{
    auto object = mutableObjectFromJSONString("{}");
    auto* dictionary = object.dictionary();
    ASSERT_TRUE(dictionary);
    for (int i = 0; i < 200; ++i)
        dictionary->setObject(JXValue::integer(i), "key" + std::to_string(i));
    EXPECT_EQ(dictionary->count(), 200u);
    EXPECT_EQ(dictionary->tableCapacity(), JXDictionary::tableSizeForCount(200));
    uint32_t before = dictionary->mutations();
    // Replacing a value leaves the count alone but still counts as a mutation. The key is odd, so
    // it survives the removals below and its -7 is checked at the end.
    dictionary->setObject(JXValue::integer(-7), "key7");
    EXPECT_EQ(dictionary->count(), 200u);
    EXPECT_NE(dictionary->mutations(), before);
    // Taking out every second key leaves gaps all over the table; the lookups below prove that the
    // odd keys can still be reached.
    for (int i = 0; i < 200; i += 2)
        dictionary->removeObjectForKey("key" + std::to_string(i));
    before = dictionary->mutations();
    dictionary->removeObjectForKey("absent");
    EXPECT_EQ(dictionary->mutations(), before) << "removing an absent key changes nothing";
    EXPECT_EQ(dictionary->count(), 100u);
    for (int i = 0; i < 200; ++i) {
        auto* found = dictionary->objectForKey("key" + std::to_string(i));
        if (i % 2) {
            ASSERT_TRUE(found) << i;
            EXPECT_EQ(found->integerValue(), i == 7 ? -7 : i);
        } else {
            EXPECT_FALSE(found) << i;
        }
    }
}

TEST(JXDictionary, EnumeratorReturnsTheRemainingKeys)
{
    auto object = objectFromJSONString(R"({"x":1,"y":2,"z":3})");
    JXDictionaryEnumerator enumerator(object.document(), object.dictionary());
    auto* first = enumerator.nextObject();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->keyView(), "x");
    // allObjects returns only what nextObject has not yet delivered, and uses up the enumerator.
    EXPECT_EQ(enumerator.allObjects(), (std::vector<std::string_view> { "y", "z" }));
    EXPECT_EQ(enumerator.nextObject(), nullptr);

    JXFastEnumerationState state;
    JXValue keys[8];
    EXPECT_EQ(object.dictionary()->countByEnumerating(state, keys, 8), 3u);
    // Fast enumeration of a dictionary yields its keys, not its values.
    EXPECT_EQ(keys[2].string(), "z");
    ASSERT_NE(state.mutationsPtr, nullptr);
    EXPECT_EQ(*state.mutationsPtr, 0u);
}

TEST(JXDictionary, EnumeratorKeepsTheDocumentAlive)
{
    // Declared outside the block so that it outlives the decoded object. After the block ends, the
    // entry's key and value are readable only if the enumerator holds the document itself.
    std::optional<JXDictionaryEnumerator> enumerator;
    {
        auto object = objectFromJSONString(R"({"kept":1})");
        enumerator.emplace(object.document(), object.dictionary());
    }
    auto* entry = enumerator->nextObject();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->keyView(), "kept");
    EXPECT_EQ(entry->object.integerValue(), 1);
}

TEST(JXValue, EqualityFollowsThePlatform)
{
    auto a = objectFromJSONString(R"({"n":[1,1.0,true,"s",null,{"k":18446744073709551615}]})");
    auto b = objectFromJSONString(R"({"n":[1.0,1,1,"s",null,{"k":18446744073709551615}]})");
    auto c = objectFromJSONString(R"({"n":[1,1,1,"t",null,{"k":18446744073709551615}]})");
    // Integers, reals and booleans compare by numeric value, so 1 equals 1.0 and true equals 1.
    // Against the third document only "s" versus "t" differs.
    EXPECT_TRUE(a.value() == b.value());
    EXPECT_FALSE(a.value() == c.value());
    // Both hold the same 64 bits, so equality must take signedness into account.
    EXPECT_FALSE(JXValue::integer(-1) == JXValue::unsignedInteger(UINT64_MAX));
}
