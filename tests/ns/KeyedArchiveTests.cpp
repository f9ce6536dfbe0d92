/*
 * Archives small object graphs with the keyed archiver, reads them back, and checks the format
 * from both sides, with Python's plistlib as a second reader and writer. TestLesson and TestSlot
 * form a cyclic graph that exercises the kinds of entry the coder offers. TestProbe runs whatever
 * decoding a test has put in its static function, so a test must set that function before it
 * unarchives. Malformed archives are composed as property list values, serialized to binary and
 * handed to the unarchiver, which has to answer a corrupt-data error. Access depends on an
 * allow-list of class names, each custom class paired with a factory that makes the empty object
 * to be filled.
 */
#include "ns/Coding.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/PropertyListSerialization.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <limits>

using ns::KeyedArchiver;
using ns::KeyedUnarchiver;
using ns::Value;

namespace {

class TestLesson;

// The child half of a cycle: a lesson owns its slots, and a slot points back at its lesson.
// Writing follows the link, so archiving a slot alone also reaches the lesson and, through it, the
// sibling slots.
class TestSlot final : public ns::Object, public ns::Coding {
public:
    std::string className() const override { return "TestSlot"; }
    void encodeWithCoder(KeyedArchiver& coder) const override
    {
        coder.encodeInt32(day, "TestSlotDay");
        // Wrapped in a Date so that the entry becomes a reference to a separate date object,
        // unlike the day, which sits directly in the slot's own dictionary.
        coder.encodeObject(Value(ns::Date(begin)), "TestSlotBegin");
        // Written for the platform's sake, never read back: the reader rebuilds back-references.
        coder.encodeObject(Value(lesson.lock()), "TestSlotLesson");
    }
    ns::ErrorOr<void> initWithCoder(KeyedUnarchiver& coder) override
    {
        // NS_TRY leaves the method with the error when decoding fails, so the assignments below
        // run only after a successful read.
        day = NS_TRY(coder.decodeInt32("TestSlotDay"));
        auto date = NS_TRY(coder.decodeDate("TestSlotBegin"));
        // A date that is absent or refers to "$null" decodes to an empty optional. It is stored as
        // -1 rather than 0, so a test can tell "no date read" from the member's initial value.
        begin = date ? date->timeIntervalSinceReferenceDate() : -1;
        return {};
    }

    int32_t day { 0 };
    double begin { 0 };
    // Weak because the lesson holds its slots through shared pointers; a strong link back would
    // keep both alive forever. After unarchiving it stays empty, since initWithCoder does not read
    // its key.
    std::weak_ptr<ns::Object> lesson;
};

class TestLesson final : public ns::Object, public ns::Coding {
public:
    std::string className() const override { return "TestLesson"; }
    void encodeWithCoder(KeyedArchiver& coder) const override
    {
        coder.encodeObject(Value(name), "TestLessonName");
        // An unset note is still written, as a null value: the key exists in the archive and
        // refers to entry 0, "$null".
        coder.encodeObject(note ? Value(*note) : Value(), "TestLessonNote");
        coder.encodeObject(Value(tags), "TestLessonTags");
        coder.encodeObject(Value(extra), "TestLessonExtra");
        coder.encodeObject(Value(blob), "TestLessonBlob");
        coder.encodeObject(Value(rank), "TestLessonRank");
        Array members;
        for (auto& slot : slots)
            members.push_back(Value(slot));
        // The set is passed as an array and its members are written in that order, which the tests
        // rely on when they expect slot i to have day i + 1.
        coder.encodeSet(members, "TestLessonSlots");
        // Integers, Booleans and doubles written through these typed calls sit directly in the
        // object's dictionary. The rank above goes through encodeObject instead and becomes an
        // entry of the object table.
        coder.encodeInteger(big, "TestLessonBig");
        coder.encodeBool(flag, "TestLessonFlag");
        coder.encodeDouble(weight, "TestLessonWeight");
    }
    ns::ErrorOr<void> initWithCoder(KeyedUnarchiver& coder) override
    {
        // Two failures are kept apart here: an entry of the wrong kind returns an error through
        // NS_TRY, while a missing or null one is an empty optional and falls back to an empty
        // string. The containers and the blob below follow the same pattern.
        name = NS_TRY(coder.decodeString("TestLessonName")).value_or("");
        // Kept as an optional, so a note that was never set does not come back as an empty string.
        note = NS_TRY(coder.decodeString("TestLessonNote"));
        tags = NS_TRY(coder.decodeArray("TestLessonTags")).value_or(Array {});
        extra = NS_TRY(coder.decodeDictionary("TestLessonExtra")).value_or(ns::Dictionary {});
        blob = NS_TRY(coder.decodeData("TestLessonBlob")).value_or(ns::Data {});
        rank = NS_TRY(coder.decodeNumber("TestLessonRank"));
        // Emptied first so that decoding into an object that already has slots replaces them
        // instead of appending.
        slots.clear();
        for (auto& member : NS_TRY(coder.decodeSet("TestLessonSlots")).value_or(Array {})) {
            // The allow-list admits more classes than TestSlot, so a set may decode correctly and
            // still hold, say, a string. The cast then gives null, and refusing it here keeps null
            // pointers out of the vector.
            auto slot = member.objectAs<TestSlot>();
            if (!slot)
                return KeyedUnarchiver::corrupt("A slot is not a slot.");
            slots.push_back(slot);
        }
        big = NS_TRY(coder.decodeInteger("TestLessonBig"));
        flag = NS_TRY(coder.decodeBool("TestLessonFlag"));
        weight = NS_TRY(coder.decodeDouble("TestLessonWeight"));
        return {};
    }

    using Array = ns::Array;
    std::string name;
    std::optional<std::string> note;
    Array tags;
    ns::Dictionary extra;
    ns::Data blob;
    // A Value rather than a double, so that a missing rank stays null and can be told from a rank
    // of zero.
    Value rank;
    std::vector<std::shared_ptr<TestSlot>> slots;
    int64_t big { 0 };
    bool flag { false };
    double weight { 0 };
};

// The third argument supplies the superclass name for the archive's "$classes" list: a lesson is
// written as TestLesson, TestItem, NSObject. The chain comes from this registration, not from C++
// inheritance, as the class derives directly from ns::Object.
NS_REGISTER_CLASS(TestLesson, "TestLesson", "TestItem");
NS_REGISTER_CLASS(TestSlot, "TestSlot", "NSObject");

// Registration above serves writing; reading needs this separate list. A class missing here is
// refused even when it is registered, and the factory supplies the instance whose initWithCoder
// then runs.
KeyedUnarchiver::AllowedClasses lessonClasses()
{
    KeyedUnarchiver::AllowedClasses allowed;
    allowed.allowFoundation();
    allowed.allow("TestLesson", [] { return std::make_shared<TestLesson>(); });
    allowed.allow("TestSlot", [] { return std::make_shared<TestSlot>(); });
    return allowed;
}

// Values are chosen to expose losses: a repeated tag, text beyond ASCII, an integer wider than 32
// bits and a note left unset. The fractions 2.5 and 0.75 are exact in binary, so the tests can
// compare them with plain equality.
std::shared_ptr<TestLesson> sampleLesson()
{
    auto lesson = std::make_shared<TestLesson>();
    lesson->name = "Algebra \xE2\x85\xA0";
    lesson->tags = { Value("math"), Value("morning"), Value("math") };
    lesson->extra.set("room", "B12");
    lesson->extra.set("floor", 2);
    lesson->blob = ns::Data::fromString("\x01\x02\x03");
    lesson->rank = Value(2.5);
    // 2 to the 40th, 1099511627776, does not fit in 32 bits, so a narrowing anywhere along the way
    // would change it.
    lesson->big = 1LL << 40;
    lesson->flag = true;
    lesson->weight = 0.75;
    for (int day = 1; day <= 3; ++day) {
        auto slot = std::make_shared<TestSlot>();
        slot->day = day;
        // Gives 3600, 7200 and 10800 for days 1 to 3, so a mix-up between slots shows in the begin
        // times as well as in the days.
        slot->begin = 3600.0 * day;
        slot->lesson = lesson;
        lesson->slots.push_back(slot);
    }
    return lesson;
}

// Turns pairs of hex digits into bytes. The condition i + 1 < size skips an unpaired last
// character, such as the newline that Python's print adds: "ff00\n" has five characters, gives two
// bytes, and stops at i = 4. A pair that does not start with a hex digit makes std::stoi throw.
ns::Data fromHex(std::string_view hex)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return ns::Data(std::move(bytes));
}

TEST(KeyedArchive, RoundTripKeepsTheGraph)
{
    auto lesson = sampleLesson();
    auto data = KeyedArchiver::archivedDataWithRootObject(Value(lesson));
    // Has to be a fatal assertion, because the value is taken on the next line and exists only on
    // success. The same guard comes before other uses of a result in these tests.
    ASSERT_TRUE(data) << data.error().description();
    auto back = KeyedUnarchiver::unarchivedObjectOfClass<TestLesson>(data.value(), lessonClasses());
    ASSERT_TRUE(back) << back.error().description();
    auto& l = *back.value();
    EXPECT_EQ(l.name, lesson->name);
    EXPECT_FALSE(l.note.has_value());
    EXPECT_EQ(Value(l.tags), Value(lesson->tags));
    EXPECT_EQ(Value(l.extra), Value(lesson->extra));
    EXPECT_EQ(l.blob, lesson->blob);
    EXPECT_EQ(l.rank, Value(2.5));
    EXPECT_EQ(l.big, 1LL << 40);
    EXPECT_TRUE(l.flag);
    EXPECT_EQ(l.weight, 0.75);
    // Fatal, so that the loop below cannot index past the end of a shorter vector.
    ASSERT_EQ(l.slots.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(l.slots[i]->day, int(i + 1));
        EXPECT_EQ(l.slots[i]->begin, 3600.0 * double(i + 1));
    }
}

// plistlib walks the archive through "$objects" and the UIDs, as any independent reader would.
TEST(KeyedArchive, PythonWalksWhatWeWrite)
{
    auto data = KeyedArchiver::archivedDataWithRootObject(Value(sampleLesson()));
    ASSERT_TRUE(data) << data.error().description();
    // The script sorts the root's keys and labels each one: "null" for a reference to entry 0,
    // "object" for a reference to a dictionary, "inline" for a reference to a plain value, and
    // "direct" for a value stored in the lesson's own dictionary. Comparing each slot's lesson
    // reference with the root's UID shows that the cycle is written as a shared reference and not
    // as a second copy.
    auto out = test::python(R"(
import plistlib, sys
a = plistlib.loads(sys.stdin.buffer.read())
assert a['$archiver'] == 'NSKeyedArchiver' and a['$version'] == 100000, a
objs = a['$objects']
assert objs[0] == '$null'
def obj(uid):
    assert isinstance(uid, plistlib.UID), uid
    return objs[uid.data]
def cls(o):
    c = obj(o['$class'])
    return c['$classname'], c['$classes']
root_uid = a['$top']['root']
root = obj(root_uid)
print('root', cls(root))
for key in sorted(k for k in root if k != '$class'):
    v = root[key]
    if v == plistlib.UID(0):
        print(key, 'null')
    elif isinstance(v, plistlib.UID):
        t = obj(v)
        if isinstance(t, dict):
            print(key, 'object', cls(t)[0])
        else:
            print(key, 'inline', type(t).__name__, repr(t) if not isinstance(t, str) else t)
    else:
        print(key, 'direct', type(v).__name__, v)
tags = obj(root['TestLessonTags'])
print('tags', [obj(u) for u in tags['NS.objects']])
extra = obj(root['TestLessonExtra'])
print('extra', dict(zip([obj(u) for u in extra['NS.keys']], [obj(u) for u in extra['NS.objects']])))
slots = [obj(u) for u in obj(root['TestLessonSlots'])['NS.objects']]
for s in slots:
    begin = obj(s['TestSlotBegin'])
    print('slot', cls(s)[0], s['TestSlotDay'], cls(begin)[0], begin['NS.time'], s['TestSlotLesson'] == root_uid)
classes = [o for o in objs if isinstance(o, dict) and '$classname' in o]
print('class entries', sorted(c['$classname'] for c in classes))
print('slot objects', sum(1 for o in objs if isinstance(o, dict) and '$class' in o and obj(o['$class'])['$classname'] == 'TestSlot'))
)",
        {}, data->toString());
    // The last two lines check sharing: three slots are stored as three objects although they are
    // reachable both from the set and through the lesson, and they share a single TestSlot class
    // entry.
    EXPECT_EQ(out,
        "root ('TestLesson', ['TestLesson', 'TestItem', 'NSObject'])\n"
        "TestLessonBig direct int 1099511627776\n"
        "TestLessonBlob inline bytes b'\\x01\\x02\\x03'\n"
        "TestLessonExtra object NSDictionary\n"
        "TestLessonFlag direct bool True\n"
        "TestLessonName inline str Algebra \xE2\x85\xA0\n"
        "TestLessonNote null\n"
        "TestLessonRank inline float 2.5\n"
        "TestLessonSlots object NSSet\n"
        "TestLessonTags object NSArray\n"
        "TestLessonWeight direct float 0.75\n"
        "tags ['math', 'morning', 'math']\n"
        "extra {'room': 'B12', 'floor': 2}\n"
        "slot TestSlot 1 NSDate 3600.0 True\n"
        "slot TestSlot 2 NSDate 7200.0 True\n"
        "slot TestSlot 3 NSDate 10800.0 True\n"
        "class entries ['NSArray', 'NSDate', 'NSDictionary', 'NSSet', 'TestLesson', 'TestSlot']\n"
        "slot objects 3\n");
}

// Keys written as nil keep what they refer to out of the archive: one slot without its lesson
// and the lesson's other slots.
TEST(KeyedArchive, KeysWrittenAsNilLeaveTheirObjectsOut)
{
    // The local pointer matters: slots refer to the lesson weakly, so without an owner the
    // back-reference would already be null and the option would have nothing to suppress.
    auto lesson = sampleLesson();
    KeyedArchiver::Options options;
    options.keysWrittenAsNil = { "TestSlotLesson" };
    // The middle slot is the root, which is why the script prints day 2.
    auto data = KeyedArchiver::archivedDataWithRootObject(Value(lesson->slots[1]), options);
    ASSERT_TRUE(data) << data.error().description();
    auto out = test::python(R"(
import plistlib, sys
a = plistlib.loads(sys.stdin.buffer.read())
objs = a['$objects']
root = objs[a['$top']['root'].data]
print(root['TestSlotLesson'] == plistlib.UID(0), root['TestSlotDay'])
print(sorted(o['$classname'] for o in objs if isinstance(o, dict) and '$classname' in o))
)",
        {}, data->toString());
    // "True" means the key is still present and refers to "$null"; the option blanks the entry
    // instead of dropping the key. The class list has no TestLesson or NSSet, so nothing behind
    // the reference was written.
    EXPECT_EQ(out, "True 2\n['NSDate', 'TestSlot']\n");
    // Without the option the back-reference drags the whole lesson along.
    auto whole = KeyedArchiver::archivedDataWithRootObject(Value(lesson->slots[1]));
    ASSERT_TRUE(whole);
    EXPECT_GT(whole->length(), data->length());
}

// An archive as another implementation writes it: mutable variants, strings and data inside
// class dictionaries, "$null" references and optional keys left out.
const char* kPythonArchive = R"(
import plistlib
from plistlib import UID
objs = ['$null']
def add(o):
    objs.append(o); return UID(len(objs) - 1)
def klass(name, chain):
    return add({'$classname': name, '$classes': chain + ['NSObject']})
mstring = klass('NSMutableString', ['NSMutableString', 'NSString'])
marray = klass('NSMutableArray', ['NSMutableArray', 'NSArray'])
mset = klass('NSMutableSet', ['NSMutableSet', 'NSSet'])
mdict = klass('NSMutableDictionary', ['NSMutableDictionary', 'NSDictionary'])
mdata = klass('NSMutableData', ['NSMutableData', 'NSData'])
date = klass('NSDate', ['NSDate'])
slotc = klass('TestSlot', ['TestSlot'])
lessonc = klass('TestLesson', ['TestLesson', 'TestItem'])
name = add({'$class': mstring, 'NS.string': 'Physics'})
tags = add({'$class': marray, 'NS.objects': [add('lab'), add({'$class': mstring, 'NS.string': 'late'})]})
extra = add({'$class': mdict, 'NS.keys': [add('room')], 'NS.objects': [add(7)]})
blob = add({'$class': mdata, 'NS.data': b'\xff\x00'})
slot = add({'$class': slotc, 'TestSlotDay': 5, 'TestSlotBegin': UID(0)})
slots = add({'$class': mset, 'NS.objects': [slot]})
root = add({'$class': lessonc, 'TestLessonName': name, 'TestLessonNote': UID(0), 'TestLessonTags': tags,
            'TestLessonExtra': extra, 'TestLessonBlob': blob, 'TestLessonSlots': slots,
            'TestLessonFlag': 1, 'TestLessonNeverRead': UID(999)})
archive = {'$archiver': 'NSKeyedArchiver', '$version': 100000, '$top': {'root': root}, '$objects': objs}
print(plistlib.dumps(archive, fmt=plistlib.FMT_BINARY).hex())
)";

TEST(KeyedArchive, WeReadWhatPythonWrites)
{
    // The archive is binary, so the script prints it as hex text and fromHex restores the bytes.
    auto bytes = fromHex(test::python(kPythonArchive));
    auto back = KeyedUnarchiver::unarchivedObjectOfClass<TestLesson>(bytes, lessonClasses());
    // Succeeds even though the archive holds a key, TestLessonNeverRead, that refers to entry 999,
    // far past the end of the table. TestLesson does not ask for that key, so the reference is not
    // followed.
    ASSERT_TRUE(back) << back.error().description();
    auto& l = *back.value();
    // Stored as an NSMutableString dictionary, yet read by the same decodeString call as a plain
    // string entry. The tags mix both forms in one array.
    EXPECT_EQ(l.name, "Physics");
    EXPECT_FALSE(l.note.has_value());
    EXPECT_EQ(Value(l.tags), Value::array({ "lab", "late" }));
    EXPECT_EQ(Value(l.extra), Value::dictionary({ { "room", 7 } }));
    // The length is given explicitly because the second byte is zero; built from the bare literal,
    // the string would end after the first byte.
    EXPECT_EQ(l.blob, ns::Data::fromString(std::string("\xFF\x00", 2)));
    // The archive has no TestLessonRank key at all, in contrast to the note, which is present and
    // null. Both must read as nothing.
    EXPECT_TRUE(l.rank.isNull());
    ASSERT_EQ(l.slots.size(), 1u);
    EXPECT_EQ(l.slots[0]->day, 5);
    EXPECT_EQ(l.slots[0]->begin, -1) << "a $null date decodes as nothing";
    EXPECT_EQ(l.big, 0) << "an absent integer decodes as zero";
    EXPECT_TRUE(l.flag) << "an integer entry reads as a Boolean";
    EXPECT_EQ(l.weight, 0);
}

TEST(KeyedArchive, MutableVariantsNeedTheirImmutableClassAllowed)
{
    auto bytes = fromHex(test::python(kPythonArchive));
    // Lists the immutable names except NSSet. The lesson decodes its name, tags, extra and blob
    // before its slots, so the mutable string, array, dictionary and data pass under their
    // immutable names and the first refusal comes from the set.
    KeyedUnarchiver::AllowedClasses withoutSets { "NSString", "NSNumber", "NSData", "NSDate", "NSArray",
        "NSDictionary" };
    withoutSets.allow("TestLesson", [] { return std::make_shared<TestLesson>(); });
    withoutSets.allow("TestSlot", [] { return std::make_shared<TestSlot>(); });
    auto refused = KeyedUnarchiver::unarchivedObject(bytes, withoutSets);
    ASSERT_TRUE(refused.isError());
    // The message must name the class as the archive spells it, not the immutable class that was
    // missing from the list.
    EXPECT_NE(refused.error().localizedDescription().find("NSMutableSet"), std::string::npos);
}

// A class that reads what the test tells it to, to probe the coder's typed decoding.
class TestProbe final : public ns::Object, public ns::Coding {
public:
    std::string className() const override { return "TestProbe"; }
    void encodeWithCoder(KeyedArchiver& coder) const override
    {
        // "wide" is too large for 32 bits, while "narrow" is the smallest 32-bit value, so the two
        // keys test the range check from outside and exactly on its edge.
        coder.encodeInteger(int64_t(1) << 40, "wide");
        coder.encodeInt32(std::numeric_limits<int32_t>::min(), "narrow");
        coder.encodeObject(Value("text"), "text");
        coder.encodeObject(Value(7), "number");
        coder.encodeObject(Value::array({ 1 }), "list");
        // Null unless a test assigns it, in which case the key is written as a reference to
        // "$null".
        coder.encodeObject(Value(next), "next");
    }
    ns::ErrorOr<void> initWithCoder(KeyedUnarchiver& coder) override
    {
        // With no function set, the probe succeeds without reading a key, which is how a test
        // shows that unread entries do not matter.
        if (s_probe)
            return s_probe(coder);
        return {};
    }

    ns::ObjectPtr next;
    // Static because the unarchiver creates the probe through a factory, leaving the test no
    // instance to configure beforehand. It outlives the test that set it, so a function that
    // captures locals must be replaced or cleared before they go away. In a graph with several
    // probes the same function runs for each one decoded.
    static inline std::function<ns::ErrorOr<void>(KeyedUnarchiver&)> s_probe;
};

KeyedUnarchiver::AllowedClasses probeClasses()
{
    KeyedUnarchiver::AllowedClasses allowed;
    allowed.allowFoundation();
    allowed.allow("TestProbe", [] { return std::make_shared<TestProbe>(); });
    return allowed;
}

// Reduces a typed result to success or its error, so that decoders with different return types fit
// one function signature in the table of cases.
ns::ErrorOr<void> asVoid(bool ok, ns::Error error)
{
    if (!ok)
        return error;
    return {};
}

TEST(KeyedArchive, TypedDecodingRefusesTheWrongKind)
{
    // One archive serves all the cases; they differ in which key is read and as what type.
    auto data = KeyedArchiver::archivedDataWithRootObject(Value(std::make_shared<TestProbe>())).value();
    struct Case {
        const char* name;
        bool succeeds;
        std::function<ns::ErrorOr<void>(KeyedUnarchiver&)> probe;
    };
    // Generic, since each decoder returns its own result type. A missing key counts as success
    // here: the result holds a value, and that value is an empty optional.
    auto check = [](auto result) { return asVoid(result.hasValue(), result.isError() ? result.error() : ns::Error()); };
    // The rule the rows spell out is that absent and "$null" entries are fine, while an entry of
    // another kind or range is an error. A number is not turned into a string, nor an array into a
    // set. The lambdas take the coder as auto, which makes its type dependent and the word
    // "template" necessary before decodeObjectOfClass.
    const Case cases[] = {
        { "int32 in range", true, [&](auto& c) { return check(c.decodeInt32("narrow")); } },
        { "int32 out of range", false, [&](auto& c) { return check(c.decodeInt32("wide")); } },
        { "integer of a wide value", true, [&](auto& c) { return check(c.decodeInteger("wide")); } },
        { "integer of an object", false, [&](auto& c) { return check(c.decodeInteger("text")); } },
        { "string of a string", true, [&](auto& c) { return check(c.decodeString("text")); } },
        { "string of a number", false, [&](auto& c) { return check(c.decodeString("number")); } },
        { "string of a direct integer", false, [&](auto& c) { return check(c.decodeString("wide")); } },
        { "set of an array", false, [&](auto& c) { return check(c.decodeSet("list")); } },
        { "array of an array", true, [&](auto& c) { return check(c.decodeArray("list")); } },
        { "date of a string", false, [&](auto& c) { return check(c.decodeDate("text")); } },
        { "missing key", true, [&](auto& c) { return check(c.decodeDate("absent")); } },
        { "probe of a $null", true, [&](auto& c) { return check(c.template decodeObjectOfClass<TestProbe>("next")); } },
        { "swallowed error", false,
            [&](auto& c) {
                (void)c.decodeString("number");
                // Claims success after a failed read. The row expects unarchiving to fail all the
                // same: the coder has to remember the error, so an initWithCoder that drops it
                // cannot pass off a half-read object as complete.
                return ns::ErrorOr<void>();
            } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestProbe::s_probe = c.probe;
        auto result = KeyedUnarchiver::unarchivedObject(data, probeClasses());
        EXPECT_EQ(result.hasValue(), c.succeeds) << (result.isError() ? result.error().description() : "");
        if (result.isError()) {
            EXPECT_EQ(result.error().code(), ns::NSCoderReadCorruptError);
        }
    }
    // A key that holds "$null" counts as present, which lets a reader tell it from a key that was
    // not written. Assigning this function also releases the last row's, which refers to the local
    // check.
    TestProbe::s_probe = [](KeyedUnarchiver& c) {
        EXPECT_TRUE(c.containsValueForKey("next"));
        EXPECT_FALSE(c.containsValueForKey("absent"));
        return ns::ErrorOr<void>();
    };
    EXPECT_TRUE(KeyedUnarchiver::unarchivedObject(data, probeClasses()));
}

TEST(KeyedArchive, KeysNeverReadAreNeverDecoded)
{
    // The probe's "next" refers to an object of a class nobody allowed; it does not matter as long
    // as nobody asks for it.
    class Stranger final : public ns::Object, public ns::Coding {
    public:
        // Left out of both the registration and the allow-list. It can still be written, because
        // archiving needs only the Coding interface; reading it back is what requires permission.
        std::string className() const override { return "TestStranger"; }
        void encodeWithCoder(KeyedArchiver&) const override { }
        ns::ErrorOr<void> initWithCoder(KeyedUnarchiver&) override { return {}; }
    };
    auto probe = std::make_shared<TestProbe>();
    probe->next = std::make_shared<Stranger>();
    auto data = KeyedArchiver::archivedDataWithRootObject(Value(probe)).value();
    // Clears whatever function an earlier test left behind, so that this first pass really reads
    // nothing.
    TestProbe::s_probe = nullptr;
    EXPECT_TRUE(KeyedUnarchiver::unarchivedObject(data, probeClasses()));
    // Same bytes, but now the key is asked for, and the refusal surfaces through NS_TRY.
    TestProbe::s_probe = [](KeyedUnarchiver& c) -> ns::ErrorOr<void> {
        NS_TRY(c.decodeObject("next"));
        return {};
    };
    auto refused = KeyedUnarchiver::unarchivedObject(data, probeClasses());
    ASSERT_TRUE(refused.isError());
    EXPECT_NE(refused.error().localizedDescription().find("TestStranger"), std::string::npos);
}

TEST(KeyedArchive, ObjectsThatCannotBeArchivedAnswerAnError)
{
    // Has no Coding interface, so there is no way to write it. Placed inside an array to show that
    // one such member fails the whole archive instead of being skipped.
    class Plain : public ns::Object { };
    auto archived = KeyedArchiver::archivedDataWithRootObject(Value::array({ 1, Value(std::make_shared<Plain>()) }));
    ASSERT_TRUE(archived.isError());
    EXPECT_EQ(archived.error().code(), ns::NSCoderInvalidValueError);
}

// Archives built by hand as property lists, each malformed in one way.
Value archive(ns::Array objects, Value root = ns::PropertyListUID::make(1))
{
    // References are indexes into "$objects". Callers put "$null" at index 0 themselves, so the
    // first real object is at 1, which is why the root defaults to that.
    return Value::dictionary({ { "$archiver", "NSKeyedArchiver" }, { "$version", 100000 },
        { "$top", Value::dictionary({ { "root", root } }) }, { "$objects", Value(std::move(objects)) } });
}

Value uid(uint64_t n) { return ns::PropertyListUID::make(n); }

// Builds the entry that an object's "$class" reference has to lead to, with a chain of just the
// class and NSObject.
Value classEntry(const char* name)
{
    return Value::dictionary({ { "$classname", name }, { "$classes", Value::array({ name, "NSObject" }) } });
}

TEST(KeyedArchive, HostileArchivesAnswerErrors)
{
    std::vector<std::pair<std::string, Value>> cases;
    // Entry 1 is an array whose single member is a reference to entry 1.
    cases.emplace_back("array containing itself",
        archive({ "$null", Value::dictionary({ { "NS.objects", Value::array({ uid(1) }) }, { "$class", uid(2) } }),
            classEntry("NSArray") }));
    // Entries 1 and 2 are probes naming each other under "next". The cycle closes only because the
    // probe function set in the loop below decodes that key.
    cases.emplace_back("objects referring to each other",
        archive({ "$null", Value::dictionary({ { "next", uid(2) }, { "$class", uid(3) } }),
            Value::dictionary({ { "next", uid(1) }, { "$class", uid(3) } }), classEntry("TestProbe") }));
    {
        // Entries 1 to 100000 are arrays that each hold a reference to the following entry. "end"
        // then lands at 100001 and the class entry at 100002, the index every array already names,
        // so the order of the pushes matters. The nesting has to end in an error, not in an
        // exhausted stack.
        ns::Array chain { "$null" };
        for (uint64_t i = 1; i <= 100000; ++i)
            chain.push_back(
                Value::dictionary({ { "NS.objects", Value::array({ uid(i + 1) }) }, { "$class", uid(100002) } }));
        chain.push_back(Value("end"));
        chain.push_back(classEntry("NSArray"));
        cases.emplace_back("100000-deep nesting", archive(chain));
    }
    cases.emplace_back(
        "class not allowed", archive({ "$null", Value::dictionary({ { "$class", uid(2) } }), classEntry("NSURL") }));
    // TestLesson is registered for writing, but probeClasses does not list it. Being known to the
    // program is not enough to be decoded.
    cases.emplace_back("class with an unexpected name",
        archive({ "$null", Value::dictionary({ { "$class", uid(2) } }), classEntry("TestLesson") }));
    cases.emplace_back("class without a name",
        archive({ "$null", Value::dictionary({ { "$class", uid(2) } }), Value::dictionary({}) }));
    // The table has two entries, so index 99 has nothing behind it.
    cases.emplace_back(
        "class reference out of range", archive({ "$null", Value::dictionary({ { "$class", uid(99) } }) }));
    cases.emplace_back("root out of range", archive({ "$null" }, uid(5)));
    // The string is a valid object in the table, but "$top" holds the text itself where a
    // reference belongs.
    cases.emplace_back("root that is not a reference", archive({ "$null", "x" }, Value("x")));
    cases.emplace_back("UID as an object", archive({ "$null", uid(0) }));
    cases.emplace_back("array in the object table", archive({ "$null", Value::array({}) }));
    cases.emplace_back("dictionary without a class", archive({ "$null", Value::dictionary({ { "k", 1 } }) }));
    cases.emplace_back("wrong archiver",
        Value::dictionary({ { "$archiver", "Other" }, { "$version", 100000 }, { "$top", Value::dictionary({}) },
            { "$objects", Value::array({ "$null" }) } }));
    cases.emplace_back("wrong version",
        Value::dictionary({ { "$archiver", "NSKeyedArchiver" }, { "$version", 7 }, { "$top", Value::dictionary({}) },
            { "$objects", Value::array({ "$null" }) } }));
    cases.emplace_back("objects that are not a list",
        Value::dictionary({ { "$archiver", "NSKeyedArchiver" }, { "$version", 100000 },
            { "$top", Value::dictionary({}) }, { "$objects", "x" } }));
    // One key and no objects: the two lists are matched by position, so unequal lengths leave a
    // key without a value.
    cases.emplace_back("dictionary keys and objects differ",
        archive({ "$null",
            Value::dictionary(
                { { "NS.keys", Value::array({ uid(3) }) }, { "NS.objects", Value::array({}) }, { "$class", uid(2) } }),
            classEntry("NSDictionary"), "k" }));
    // Entry 3, the number 5, serves as both key and value. It is acceptable as a value, which
    // leaves the key as the thing to refuse.
    cases.emplace_back("dictionary key that is not a string",
        archive({ "$null",
            Value::dictionary({ { "NS.keys", Value::array({ uid(3) }) }, { "NS.objects", Value::array({ uid(3) }) },
                { "$class", uid(2) } }),
            classEntry("NSDictionary"), 5 }));
    // The number sits in the member list itself; members have to be references into the table.
    cases.emplace_back("array member that is not a reference",
        archive({ "$null", Value::dictionary({ { "NS.objects", Value::array({ 5 }) }, { "$class", uid(2) } }),
            classEntry("NSArray") }));
    cases.emplace_back("date without a time",
        archive({ "$null", Value::dictionary({ { "NS.time", "soon" }, { "$class", uid(2) } }), classEntry("NSDate") }));
    cases.emplace_back("mutable string without a string",
        archive({ "$null", Value::dictionary({ { "NS.string", 5 }, { "$class", uid(2) } }),
            classEntry("NSMutableString") }));
    {
        // A thousand references to a thousand references to a kilobyte: a gigabyte if expanded.
        ns::Array wide(1000, uid(2));
        // Entry 1 refers 1000 times to entry 2, which refers 1000 times to the 1024-byte string in
        // entry 3. That is 1000 x 1000 x 1024 = 1,024,000,000 bytes from a table of five entries,
        // so a limit on the number of entries would not catch it.
        ns::Array objects { "$null", Value::dictionary({ { "NS.objects", Value(wide) }, { "$class", uid(4) } }),
            Value::dictionary({ { "NS.objects", Value(ns::Array(1000, uid(3))) }, { "$class", uid(4) } }),
            Value(std::string(1024, 'x')), classEntry("NSArray") };
        cases.emplace_back("expansion by shared references", archive(objects));
    }

    for (auto& [name, plist] : cases) {
        SCOPED_TRACE(name);
        // Each case is still a well-formed property list, and the assertion below confirms it, so
        // the error that follows comes from interpreting the archive and not from writing the
        // bytes.
        auto bytes = ns::PropertyListSerialization::dataWithPropertyList(plist, ns::PropertyListFormat::Binary);
        ASSERT_TRUE(bytes) << bytes.error().description();
        TestProbe::s_probe = [](KeyedUnarchiver& c) -> ns::ErrorOr<void> {
            NS_TRY(c.decodeObject("next"));
            return {};
        };
        auto result = KeyedUnarchiver::unarchivedObject(bytes.value(), probeClasses());
        ASSERT_TRUE(result.isError());
        // Cycles, depth, expansion and plain type errors share one code, so a caller needs a
        // single check for an archive that cannot be read.
        EXPECT_EQ(result.error().code(), ns::NSCoderReadCorruptError);
    }
}

// A date's time may sit in its class dictionary or behind a reference; either way the date is the
// caller's only when its class is allowed, and each reading pays into the expansion budget.
TEST(KeyedArchive, DatesAreReadWhereverTheirTimeIs)
{
    struct Case {
        const char* name;
        Value time;
        bool allowDates;
        size_t budget;
        std::optional<double> expected; // nothing when unarchiving fails
        const char* error { "" }; // a fragment of the failure's description
    };
    // Taken from a default-constructed limits object, so these rows run with the budget a caller
    // gets without asking for one.
    const size_t plenty = ns::PropertyListLimits {}.maxMaterializedBytes;
    const Case cases[] = {
        { "real in place", 2.5, true, plenty, 2.5 },
        { "integer in place", 7, true, plenty, 7.0 },
        { "real behind a reference", uid(5), true, plenty, -1.25 },
        { "string in place", "soon", true, plenty, std::nullopt, "holds no time" },
        { "class not allowed", 2.5, false, plenty, std::nullopt, "not allowed here" },
        { "budget spent by repeated readings", 2.5, true, 8000, std::nullopt, "expands beyond" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The entries are: 1 the probe, 2 the date, 3 and 4 their classes, and 5 the number -1.25.
        // Entry 5 is present in all rows but used only by the one whose time is uid(5).
        Value plist = archive({ "$null", Value::dictionary({ { "when", uid(2) }, { "$class", uid(3) } }),
            Value::dictionary({ { "NS.time", c.time }, { "$class", uid(4) } }), classEntry("TestProbe"),
            classEntry("NSDate"), -1.25 });
        auto bytes = ns::PropertyListSerialization::dataWithPropertyList(plist, ns::PropertyListFormat::Binary);
        ASSERT_TRUE(bytes) << bytes.error().description();
        std::optional<ns::Date> read;
        // Captures the local result by reference, so the static function must be cleared before
        // this iteration ends; that happens right after unarchiving.
        TestProbe::s_probe = [&](KeyedUnarchiver& coder) -> ns::ErrorOr<void> {
            // Far more readings than the small budget pays for, far fewer than the default.
            for (int i = 0; i < 1000; ++i)
                read = NS_TRY(coder.decodeDate("when"));
            return {};
        };
        // Listed by hand instead of using probeClasses, so that one row can leave NSDate out.
        KeyedUnarchiver::AllowedClasses allowed { "NSString", "NSNumber" };
        if (c.allowDates)
            allowed.allow("NSDate");
        allowed.allow("TestProbe", [] { return std::make_shared<TestProbe>(); });
        ns::KeyedUnarchiverLimits limits;
        // 8000 bytes spread over 1000 readings is 8 bytes per reading. The row can fail only if
        // decoding the same date again is charged again, not just the first time.
        limits.propertyList.maxMaterializedBytes = c.budget;
        auto result = KeyedUnarchiver::unarchivedObject(bytes.value(), allowed, limits);
        TestProbe::s_probe = nullptr;
        if (!c.expected) {
            ASSERT_TRUE(result.isError());
            EXPECT_EQ(result.error().code(), ns::NSCoderReadCorruptError);
            EXPECT_NE(result.error().localizedDescription().find(c.error), std::string::npos)
                << result.error().localizedDescription();
            // In a failing row the optional may be empty or hold an earlier reading, so the value
            // checks below do not apply.
            continue;
        }
        ASSERT_TRUE(result) << result.error().description();
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->timeIntervalSinceReferenceDate(), *c.expected);
    }
}

TEST(KeyedArchive, RootOfAKindNotAllowed)
{
    // The root is a bare string, with no object around it, to show that the allow-list applies to
    // plain values too.
    auto data = KeyedArchiver::archivedDataWithRootObject(Value("just a string")).value();
    KeyedUnarchiver::AllowedClasses lessonsOnly;
    lessonsOnly.allow("TestLesson", [] { return std::make_shared<TestLesson>(); });
    EXPECT_TRUE(KeyedUnarchiver::unarchivedObject(data, lessonsOnly).isError());
    EXPECT_EQ(KeyedUnarchiver::unarchivedObject(data, { "NSString" }).value(), Value("just a string"));
    // lessonClasses does admit strings, so here decoding is permitted and the error comes from the
    // requested type: a string is not a TestLesson.
    EXPECT_TRUE(KeyedUnarchiver::unarchivedObjectOfClass<TestLesson>(data, lessonClasses()).isError());
}

TEST(KeyedArchive, ObjectLimitsAreTheCallers)
{
    auto data = KeyedArchiver::archivedDataWithRootObject(Value(sampleLesson())).value();
    ns::KeyedUnarchiverLimits limits;
    // The lesson, its three slots and their three dates already make seven objects, before
    // counting its text and containers.
    limits.maxObjects = 5;
    EXPECT_TRUE(KeyedUnarchiver::unarchivedObject(data, lessonClasses(), limits).isError());
    // Back to the defaults, so that the next refusal can come only from the depth.
    limits = {};
    limits.maxDepth = 2;
    EXPECT_TRUE(KeyedUnarchiver::unarchivedObject(data, lessonClasses(), limits).isError());
    // The deepest path is lesson, set, slot, date: four levels. A limit of 4 is therefore enough,
    // and 2 stops at the slots.
    limits.maxDepth = 4;
    EXPECT_TRUE(KeyedUnarchiver::unarchivedObject(data, lessonClasses(), limits));
}

} // namespace
