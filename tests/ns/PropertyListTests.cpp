/*
 * Checks reading and writing of property lists in the binary and XML forms, mostly by comparing
 * with Python's plistlib in both directions. One sample value, spelled once in C++ and once in
 * Python, feeds the round trips; bytes travel to Python on standard input and come back as
 * hexadecimal text. Lists that a proper writer would not produce are put together byte by byte
 * with small helpers, to check that malformed or oversized input yields an error and that shared
 * objects stay cheap. The last test measures the layout of the written bytes themselves.
 */
#include "ns/PropertyListSerialization.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <optional>

#include <limits>
#include <sstream>

using ns::PropertyListFormat;
using ns::PropertyListSerialization;
using ns::Value;

namespace {

// The binary form of `value`, once it was read back as the same value; nothing (and a failure) else.
std::optional<ns::Data> writtenAndReadBackAsBinary(const Value& value)
{
    auto bytes = PropertyListSerialization::dataWithPropertyList(value, PropertyListFormat::Binary);
    if (!bytes) {
        // The function returns a value, so the ASSERT macros, which return nothing, cannot be
        // used; the failure is added by hand and the empty result tells the caller to skip its
        // case.
        ADD_FAILURE() << bytes.error().description();
        return std::nullopt;
    }
    auto back = PropertyListSerialization::propertyListWithData(bytes.value());
    if (!back) {
        ADD_FAILURE() << back.error().description();
        return std::nullopt;
    }
    // A mismatch is recorded without leaving the function, so the bytes are still returned and the
    // caller's own checks run on them too.
    EXPECT_EQ(back.value(), value);
    return bytes.value();
}

// Turns pairs of hexadecimal digits into bytes, so "0aff" gives 0x0A and 0xFF. The loop needs two
// digits for a step, so a single digit left at the end is ignored; std::stoi throws when a pair
// does not begin with a hexadecimal digit.
ns::Data plistFromHex(std::string_view hex)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return ns::Data(std::move(bytes));
}

// A newline at the very end adds no empty line, and empty text gives an empty vector; the test
// with Python's malformed lists relies on the latter to notice that there was no output.
std::vector<std::string> plistLines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// One value with every property-list kind, integers of every width the binary format has and
// strings that need UTF-16.
Value sampleValue()
{
    // Stored widths grow with the values: 7 and 200 fit one byte, 40000 two, 3000000000 four and 1
    // << 40 eight. Negative numbers take eight bytes, and the largest unsigned one takes sixteen,
    // because eight would be read as signed. Any change here must be repeated in kSamplePython, or
    // the comparisons with Python fail.
    ns::Dictionary d;
    d.set("tiny", 7);
    d.set("byte", 200);
    d.set("short", 40000);
    d.set("word", 3000000000LL);
    d.set("long", 1LL << 40);
    d.set("negative", -5);
    d.set("min", std::numeric_limits<int64_t>::min());
    d.set("huge", uint64_t(18446744073709551615ULL));
    d.set("pi", 3.141592653589793);
    d.set("yes", true);
    d.set("no", false);
    d.set("ascii", "plain");
    // The last character lies beyond U+FFFF, so UTF-16 needs a surrogate pair for it.
    d.set("unicode", "\xE8\xAF\xBE\xE7\xA8\x8B caf\xC3\xA9 \xF0\x9F\x93\x85");
    d.set("empty", "");
    // The length is given because the first byte is zero, which would otherwise end the literal at
    // once.
    d.set("data", ns::Data::fromString(std::string("\x00\x01\xFFz", 4)));
    d.set("date", ns::Date(123456789.5));
    d.set("list", Value::array({ 1, "two", Value::array({}), Value::dictionary({ { "x", 1.5 } }) }));
    // A marker byte has room for counts up to 14; the 40 characters of this key and the 16
    // elements of its array both need the longer form, where the count follows as an integer.
    std::string longKey(40, 'k');
    d.set(longKey, Value::array({ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 }));
    // 300 does not fit one byte, so the identifier needs two.
    d.set("uid", ns::PropertyListUID::make(300));
    // A key outside ASCII is stored as UTF-16.
    d.set("cl\xC3\xA9 \xE8\xAF\xBE", 9);
    return Value(std::move(d));
}

// The same value as Python spells it.
const char* kSamplePython = R"(
import datetime, plistlib
expected = {
    'tiny': 7, 'byte': 200, 'short': 40000, 'word': 3000000000, 'long': 1 << 40, 'negative': -5,
    'min': -(1 << 63), 'huge': (1 << 64) - 1, 'pi': 3.141592653589793, 'yes': True, 'no': False,
    'ascii': 'plain', 'unicode': '\u8bfe\u7a0b caf\u00e9 \U0001f4c5', 'empty': '',
    'data': b'\x00\x01\xffz',
    'date': datetime.datetime(2001, 1, 1) + datetime.timedelta(seconds=123456789.5),
    'list': [1, 'two', [], {'x': 1.5}],
    'k' * 40: list(range(1, 17)),
    'uid': plistlib.UID(300),
    'cl\u00e9 \u8bfe': 9,
}
)";

TEST(PropertyList, BinaryRoundTripKeepsEveryKind)
{
    Value original = sampleValue();
    auto bytes = PropertyListSerialization::dataWithPropertyList(original, PropertyListFormat::Binary);
    ASSERT_TRUE(bytes) << bytes.error().description();
    // Starts as the wrong answer, so the check below holds only if the reader really sets it.
    PropertyListFormat format = PropertyListFormat::XML;
    auto back = PropertyListSerialization::propertyListWithData(bytes.value(), &format);
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ(format, PropertyListFormat::Binary);
    EXPECT_EQ(back.value(), original) << back->description();
    // The number lies above the signed 64-bit range, so it has to come back marked as unsigned and
    // not as -1.
    EXPECT_TRUE(back.value()["huge"].isUnsigned());
    EXPECT_EQ(back.value()["date"].date(), ns::Date(123456789.5));
}

TEST(PropertyList, PythonReadsWhatWeWrite)
{
    Value original = sampleValue();
    for (auto format : { PropertyListFormat::Binary, PropertyListFormat::XML }) {
        SCOPED_TRACE(format == PropertyListFormat::Binary ? "binary" : "xml");
        // Each format gets its own copy because the XML round takes entries out.
        Value value = original;
        if (format == PropertyListFormat::XML) {
            // XML has no UIDs for plistlib, keeps whole seconds only and no unsigned 64-bit range.
            value.mutableDictionary().remove("uid");
            value.mutableDictionary().remove("huge");
            value.mutableDictionary().set("date", ns::Date(123456789));
        }
        auto bytes = PropertyListSerialization::dataWithPropertyList(value, format);
        ASSERT_TRUE(bytes) << bytes.error().description();
        // The script prints a line for each entry that differs and then one about the keys, so the
        // exact output expected below means that nothing differed. Types are compared as well,
        // since Python holds True equal to 1 and 1.0 equal to 1.
        std::string script = std::string(kSamplePython) + R"(
import sys
fmt = sys.argv[1]
if fmt == 'xml':
    del expected['uid']; del expected['huge']
    expected['date'] = datetime.datetime(2001, 1, 1) + datetime.timedelta(seconds=123456789)
got = plistlib.loads(sys.stdin.buffer.read(), fmt=plistlib.FMT_BINARY if fmt == 'binary' else plistlib.FMT_XML)
for key in expected:
    if got.get(key) != expected[key] or type(got.get(key)) != type(expected[key]):
        print('differs', repr(key), repr(got.get(key)), repr(expected[key]))
print('keys', sorted(got) == sorted(expected))
)";
        auto out = test::python(script, { format == PropertyListFormat::Binary ? "binary" : "xml" }, bytes->toString());
        EXPECT_EQ(out, "keys True\n");
    }
}

// Values whose bits coincide (true and 1, a real and a date of the same number, -1 and the
// largest unsigned, an identifier and an integer, a key and a string) stay what they are, while
// values that are equal are written once; plistlib reads every list, and the trailer's object
// count shows what was shared.
TEST(PropertyList, BinaryWritesEqualValuesOnceAndKeepsKindsApart)
{
    struct Case {
        const char* name;
        Value value;
        const char* python; // the value as plistlib reads it
        int objects; // how many objects the list holds when equal values are shared
    };
    std::vector<Value> repeated;
    // Every row has the same six values. The expected 407 objects are the outer list, 400 rows and
    // six shared values: equal rows are still written one by one, only what they hold is shared.
    for (int i = 0; i < 400; ++i)
        repeated.push_back(Value::array({ "same", 7, 2.5, true, ns::Date(10), ns::PropertyListUID::make(4) }));
    std::vector<Value> distinct;
    // Numbers at odd places and strings at even ones, none repeated. With the list itself that
    // makes 70001 objects, more than two-byte references can name.
    for (int i = 0; i < 70000; ++i)
        distinct.push_back(Value(i % 2 ? Value(int64_t(i)) : Value("s" + std::to_string(i))));
    // In the dictionary case the texts a, b and c serve as keys and as values but are written once
    // each; three strings, the inner array and the dictionary make five objects.
    const Case cases[] = {
        { "bits shared by kinds",
            Value::array({ true, 1, Value(uint64_t(1)), ns::PropertyListUID::make(1), 1.0, ns::Date(1.0), false, 0, -1,
                Value(std::numeric_limits<uint64_t>::max()), 0.0, ns::Date(0) }),
            "[True, 1, 1, plistlib.UID(1), 1.0, datetime.datetime(2001, 1, 1, 0, 0, 1), False, 0, -1, (1 << 64) - 1, "
            "0.0, datetime.datetime(2001, 1, 1)]",
            13 },
        { "keys and strings", Value::dictionary({ { "a", "a" }, { "b", "a" }, { "c", Value::array({ "b", "c" }) } }),
            "{'a': 'a', 'b': 'a', 'c': ['b', 'c']}", 5 },
        { "repeated rows", Value(ns::Array(repeated)),
            "[['same', 7, 2.5, True, datetime.datetime(2001, 1, 1, 0, 0, 10), plistlib.UID(4)]] * 400", 407 },
        { "wide references", Value(ns::Array(distinct)), "[i if i % 2 else 's' + str(i) for i in range(70000)]",
            70001 },
        { "empty data and strings", Value::array({ Value(ns::Data()), "", Value(ns::Data()), "" }),
            "[b'', '', b'', '']", 4 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = writtenAndReadBackAsBinary(c.value);
        if (!bytes)
            continue;
        // The expected value is pasted in as Python source. The script's own comparison looks at
        // types at every level and at the order of dictionary keys, which == would let pass. The
        // object count is the eight bytes that start 24 bytes before the end of the trailer.
        std::string script = std::string(R"(
import datetime, plistlib, struct, sys
data = sys.stdin.buffer.read()
expected = )")
            + c.python + R"(
got = plistlib.loads(data, fmt=plistlib.FMT_BINARY)
def same(a, b):
    if type(a) != type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b
print(same(got, expected), struct.unpack('>Q', data[-24:-16])[0])
)";
        EXPECT_EQ(test::python(script, {}, bytes->toString()), "True " + std::to_string(c.objects) + "\n");
    }
}

TEST(PropertyList, WeReadWhatPythonWrites)
{
    // Prints one line of hexadecimal digits per format, because raw binary could contain newlines.
    // The entries XML cannot carry are deleted between the two dumps, so the binary line still has
    // them.
    std::string script = std::string(kSamplePython) + R"(
import sys
print(plistlib.dumps(expected, fmt=plistlib.FMT_BINARY).hex())
del expected['uid']; del expected['huge']
expected['date'] = datetime.datetime(2001, 1, 1) + datetime.timedelta(seconds=123456789)
print(plistlib.dumps(expected, fmt=plistlib.FMT_XML).hex())
)";
    auto out = plistLines(test::python(script));
    ASSERT_EQ(out.size(), 2u);

    Value expected = sampleValue();
    auto binary = PropertyListSerialization::propertyListWithData(plistFromHex(out[0]));
    ASSERT_TRUE(binary) << binary.error().description();
    EXPECT_EQ(binary.value(), expected) << binary->description();

    // The same changes as the script made before its second dump; both sides have to stay in step.
    expected.mutableDictionary().remove("uid");
    expected.mutableDictionary().remove("huge");
    expected.mutableDictionary().set("date", ns::Date(123456789));
    PropertyListFormat format = PropertyListFormat::Binary;
    auto xml = PropertyListSerialization::propertyListWithData(plistFromHex(out[1]), &format);
    ASSERT_TRUE(xml) << xml.error().description();
    EXPECT_EQ(format, PropertyListFormat::XML);
    EXPECT_EQ(xml.value(), expected) << xml->description();
}

TEST(PropertyList, WritingRefusesWhatIsNotAPropertyList)
{
    class Plain : public ns::Object { };
    // A null at the top and one inside an array, an object of a foreign class, and text that is
    // not UTF-8 as a value and as a key. In the string, C3 calls for a continuation byte and 28 is
    // not one.
    const Value refused[] = {
        Value(),
        Value::array({ 1, Value() }),
        Value::dictionary({ { "k", Value(std::make_shared<Plain>()) } }),
        Value(std::string("\xC3\x28")),
        Value::dictionary({ { "\xFF", 1 } }),
    };
    for (auto& value : refused) {
        for (auto format : { PropertyListFormat::Binary, PropertyListFormat::XML }) {
            SCOPED_TRACE(value.description());
            auto written = PropertyListSerialization::dataWithPropertyList(value, format);
            ASSERT_TRUE(written.isError());
            EXPECT_EQ(written.error().domain(), ns::NSCocoaErrorDomain);
            EXPECT_EQ(written.error().code(), ns::NSPropertyListWriteInvalidError);
        }
    }
    // XML cannot express these without loss, so they are refused rather than written wrongly.
    EXPECT_TRUE(
        PropertyListSerialization::dataWithPropertyList(Value(ns::Date::distantFuture()), PropertyListFormat::XML)
            .isError());
    // 1 << 63 is the first number past the signed 64-bit maximum.
    EXPECT_TRUE(
        PropertyListSerialization::dataWithPropertyList(Value(uint64_t(1) << 63), PropertyListFormat::XML).isError());
    // The binary form stores a date as a floating-point number of seconds, so the far future that
    // XML refuses can be written here.
    EXPECT_TRUE(
        PropertyListSerialization::dataWithPropertyList(Value(ns::Date::distantFuture()), PropertyListFormat::Binary));
}

// XML as people and other writers spell it, read by us and by plistlib (whose reading, rewritten as
// a binary list, is the expected value).
TEST(PropertyList, XMLReadsAsPythonReadsIt)
{
    // Between them the documents cover entities, decimal and hexadecimal character references,
    // CDATA joined to plain text, a hexadecimal integer, an exponent, base64 broken over lines, a
    // missing XML declaration, blanks around a number and a leading byte order mark.
    const std::string documents[] = {
        R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <!-- a comment -->
  <key>a &amp; b</key><string>x &lt;y&gt; &#233;&#x1F4C5; &quot;q&quot; &apos;s&apos;</string>
  <key>cdata</key><string><![CDATA[<raw> & ]]>tail</string>
  <key>empty</key><string/>
  <key>list</key><array><true/><false/><integer>-12</integer><integer>0x1F</integer><real>-1.5e3</real></array>
  <key>none</key><array/>
  <key>nodict</key><dict/>
  <key>big</key><integer>18446744073709551615</integer>
  <key>min</key><integer>-9223372036854775808</integer>
  <key>when</key><date>2014-09-01T08:30:00Z</date>
  <key>past</key><date>1900-02-28T23:59:59Z</date>
  <key>blob</key><data>
    AAEC
    /w==
  </data>
</dict></plist>)",
        "<plist version=\"1.0\"><array><string>\xE8\xAF\xBE</string><real>0.1</real><integer> 7 "
        "</integer></array></plist>",
        "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<string>bom</string>\n</plist>\n",
    };
    for (auto& document : documents) {
        SCOPED_TRACE(document);
        // Python's reading comes back in binary form, so both sides end as values of the same type
        // and a difference points at the XML reader, as long as the binary tests pass.
        auto expectedHex = test::python(R"(
import plistlib, sys
v = plistlib.loads(sys.stdin.buffer.read(), fmt=plistlib.FMT_XML)
sys.stdout.write(plistlib.dumps(v, fmt=plistlib.FMT_BINARY).hex())
)",
            {}, document);
        auto expected = PropertyListSerialization::propertyListWithData(plistFromHex(expectedHex));
        ASSERT_TRUE(expected) << expected.error().description();
        auto ours = PropertyListSerialization::propertyListWithData(ns::Data::fromString(document));
        ASSERT_TRUE(ours) << ours.error().description();
        EXPECT_EQ(ours.value(), expected.value()) << ours->description() << "\n" << expected->description();
    }
}

// Python's own collection of malformed binary property lists, taken from its test suite on this
// machine.
TEST(PropertyList, PythonsInvalidBinaryListsAreRefused)
{
    // The test source is parsed, not imported, so none of its code runs; literal_eval accepts
    // plain constants only. The entries lack the header, which the script puts in front. Spaces in
    // names become underscores, so the first space in a line separates the name from the bytes.
    auto out = plistLines(test::python(R"(
import ast, glob
paths = sorted(glob.glob('/usr/lib/python3*/test/test_plistlib.py') + glob.glob('/root/.pyenv/versions/3.1*/lib/python3*/test/test_plistlib.py'))
if paths:
    tree = ast.parse(open(paths[-1]).read())
    for node in tree.body:
        if isinstance(node, ast.Assign) and getattr(node.targets[0], 'id', '') == 'INVALID_BINARY_PLISTS':
            for name, data in ast.literal_eval(node.value):
                print(name.replace(' ', '_'), (b'bplist00' + data).hex())
)"));
    if (out.empty())
        GTEST_SKIP() << "Python's test_plistlib.py is not on this machine";
    for (auto& line : out) {
        auto space = line.find(' ');
        // Python refuses dates beyond its calendar's year 9999; a date is any double here.
        if (line.find("datetime") != std::string::npos)
            continue;
        SCOPED_TRACE(line.substr(0, space));
        auto read = PropertyListSerialization::propertyListWithData(plistFromHex(line.substr(space + 1)));
        ASSERT_TRUE(read.isError()) << read->description();
        EXPECT_EQ(read.error().code(), ns::NSPropertyListReadCorruptError);
    }
}

// Builds a binary list from encoded objects with 4-byte offsets and references.
std::string binaryList(const std::vector<std::string>& objects, uint64_t top = 0, uint64_t declaredCount = 0)
{
    // An object's place in the vector is its reference number, and top names the root. A
    // declaredCount of 0 stands for the true count; another number makes the trailer disagree with
    // the table.
    std::string out = "bplist00";
    std::vector<uint32_t> offsets;
    for (auto& o : objects) {
        // Offsets count from the start of the data, header included, so the first object lies at
        // 8.
        offsets.push_back(uint32_t(out.size()));
        out += o;
    }
    uint64_t table = out.size();
    // Writes the highest byte first, as the format requires: 0x0102 in four bytes becomes 00 00 01
    // 02.
    auto be = [&](uint64_t v, int width) {
        for (int i = width - 1; i >= 0; --i)
            out += char(v >> (8 * i));
    };
    for (auto o : offsets)
        be(o, 4);
    // The trailer is 32 bytes: six unused, the widths of offsets and references, then the object
    // count, the root's number and the position of the offset table, eight bytes each.
    out += std::string(6, '\0');
    out += char(4);
    out += char(4);
    be(declaredCount ? declaredCount : objects.size(), 8);
    be(top, 8);
    be(table, 8);
    return out;
}

// The braces build the string from four characters, so zero bytes are kept: ref4(7) is 00 00 00
// 07.
std::string ref4(uint32_t r) { return { char(r >> 24), char(r >> 16), char(r >> 8), char(r) }; }

TEST(PropertyList, HostileInputsAnswerErrors)
{
    std::vector<std::pair<std::string, std::string>> cases;

    // Each array holds only a reference to the next, and the last one holds a string. All
    // references are valid, so it is the depth alone that must be refused, and without running out
    // of stack.
    std::vector<std::string> deep;
    for (uint32_t i = 0; i < 100000; ++i)
        deep.push_back("\xA1" + ref4(i + 1));
    deep.push_back("\x51x");
    cases.emplace_back("100000-deep arrays", binaryList(deep));

    cases.emplace_back("array containing itself", binaryList({ "\xA1" + ref4(0) }));
    cases.emplace_back("two arrays in a cycle", binaryList({ "\xA1" + ref4(1), "\xA1" + ref4(0) }));
    cases.emplace_back("dictionary cycle through a value", binaryList({ "\xD1" + ref4(1) + ref4(0), "\x51k" }));
    cases.emplace_back("reference out of range", binaryList({ "\xA1" + ref4(7) }));
    cases.emplace_back("top object out of range", binaryList({ "\x51x" }, 5));
    // The table has one entry while the trailer promises 1000, so trusting the count would mean
    // reading offsets from the trailer and beyond.
    cases.emplace_back("declared count beyond the table", binaryList({ "\x51x" }, 0, 1000));
    // 5F says that the length follows, 13 that it is an eight-byte integer. The length is the
    // signed 64-bit maximum, so adding it to a position overflows; a bounds check has to compare
    // it with the bytes that remain.
    cases.emplace_back(
        "huge declared string length", binaryList({ std::string("\x5F\x13\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10) }));
    cases.emplace_back("huge declared data length", binaryList({ std::string("\x4F\x12\xFF\xFF\xFF\xF0", 6) }));
    cases.emplace_back(
        "huge declared array length", binaryList({ std::string("\xAF\x13\x10\x00\x00\x00\x00\x00\x00\x00", 10) }));
    cases.emplace_back(
        "dictionary key that is not a string", binaryList({ "\xD1" + ref4(1) + ref4(1), std::string("\x10\x01", 2) }));
    // The first reference in a dictionary is the key, so here the key is object 0, the dictionary
    // itself.
    cases.emplace_back("dictionary key that is the dictionary", binaryList({ "\xD1" + ref4(0) + ref4(1), "\x51k" }));
    cases.emplace_back("dictionary key with a high byte", binaryList({ "\xD1" + ref4(1) + ref4(1), "\x52k\xE9" }));
    // The key claims 127 characters but has only one before the offset table begins.
    cases.emplace_back(
        "dictionary key running past the table", binaryList({ "\xD1" + ref4(1) + ref4(1), "\x5F\x10\x7Fk" }));
    cases.emplace_back(
        "dictionary key whose length is not an integer", binaryList({ "\xD1" + ref4(1) + ref4(1), "\x5F\x51k" }));
    cases.emplace_back("dictionary key out of range", binaryList({ "\xD1" + ref4(9) + ref4(0) }));
    cases.emplace_back("null object", binaryList({ std::string("\x00", 1) }));
    cases.emplace_back("unpaired surrogate", binaryList({ std::string("\x61\xD8\x00", 3) }));
    cases.emplace_back("ASCII string with a high byte", binaryList({ "\x51\xE9" }));
    // 14 announces sixteen bytes. The upper eight hold 1 and the lower eight hold 0, which makes 2
    // to the power 64, one more than the largest unsigned value.
    cases.emplace_back("integer wider than 64 bits",
        binaryList({ std::string("\x14\x00\x00\x00\x00\x00\x00\x00\x01", 9) + std::string(8, '\0') }));
    cases.emplace_back("unknown marker", binaryList({ "\x71" }));

    // A small list that doubles at every level: forty levels would be a trillion elements if the
    // shared arrays were copied.
    std::vector<std::string> doubling;
    for (uint32_t i = 0; i < 40; ++i)
        doubling.push_back("\xA2" + ref4(i + 1) + ref4(i + 1));
    // A string of 64 characters ends the chain. The whole list is only 631 bytes and well formed,
    // so the error has to come from a limit and not from a broken byte.
    doubling.push_back("\x5F\x10\x40" + std::string(64, 's'));
    cases.emplace_back("shared string referenced a trillion times", binaryList(doubling));

    std::string valid
        = PropertyListSerialization::dataWithPropertyList(sampleValue(), PropertyListFormat::Binary)->toString();
    // Nothing at all, the header alone, one byte less than the 40 that header and trailer need
    // together, half the list, and a trailer that lost its last byte.
    for (size_t length : { size_t(0), size_t(8), size_t(39), valid.size() / 2, valid.size() - 1 })
        cases.emplace_back("truncated to " + std::to_string(length), valid.substr(0, length));
    cases.emplace_back("not a property list", "hello");

    // 14 million bytes of opening tags; a reader that called itself for every level would exhaust
    // its stack before it noticed that the closing tags are missing.
    std::string deepXML = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (int i = 0; i < 2000000; ++i)
        deepXML += "<array>";
    cases.emplace_back("2 000 000-deep XML arrays", deepXML);
    cases.emplace_back(
        "XML with a comment hiding closing tags", "<plist>" + [] {
            // Counting the closing tags inside the comments would make the 600 arrays look
            // balanced, although none of them is closed.
            std::string s;
            for (int i = 0; i < 600; ++i)
                s += "<array><!-- </array> -->";
            return s;
        }());
    cases.emplace_back("XML unterminated", "<plist><dict><key>a</key><string>b");
    cases.emplace_back("XML with a bad UTF-8 string", "<plist><string>\xC3\x28</string></plist>");
    // Besides broken markup these hold values of the right shape but out of range: an integer
    // above the unsigned 64-bit maximum, a thirteenth month, and references to a lone surrogate
    // and to the zero character. A plist with no value and one with two values are refused too.
    const char* badXML[] = {
        "<plist><integer>12x</integer></plist>",
        "<plist><integer>99999999999999999999</integer></plist>",
        "<plist><integer></integer></plist>",
        "<plist><real>one</real></plist>",
        "<plist><date>2014-13-01T00:00:00Z</date></plist>",
        "<plist><date>yesterday</date></plist>",
        "<plist><data>AA$A</data></plist>",
        "<plist><data>A</data></plist>",
        "<plist><string>&bogus;</string></plist>",
        "<plist><string>&#xD800;</string></plist>",
        "<plist><string>&#0;</string></plist>",
        "<plist><string>a</strin></plist>",
        "<plist><dict><string>no key</string></dict></plist>",
        "<plist><dict><key>k</key></dict></plist>",
        "<plist><key>k</key></plist>",
        "<plist><null/></plist>",
        "<plist><string>a</string><string>b</string></plist>",
        "<plist><string>a</string></plist>trailing",
        "<plist><array><true></false></array></plist>",
        "<plist><!-- unterminated",
        "<plist><string><![CDATA[unterminated</string></plist>",
        "<plist/>",
        "<",
    };
    for (const char* bad : badXML)
        cases.emplace_back(bad, bad);

    for (auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        auto read = PropertyListSerialization::propertyListWithData(ns::Data::fromString(bytes));
        // Stops at the first case that is read without an error, because the code below it exists
        // only on an error result.
        ASSERT_TRUE(read.isError());
        EXPECT_EQ(read.error().code(), ns::NSPropertyListReadCorruptError);
    }
}

TEST(PropertyList, SharedCollectionsAreReadOnce)
{
    // Twenty levels of doubling over one small array: a million leaves to whoever walks it, but
    // twenty arrays in memory, and within the default limits.
    std::vector<std::string> doubling;
    // Both elements of array i refer to object i + 1, so twenty levels give 2 to the power 20, or
    // 1048576, paths to the end.
    for (uint32_t i = 0; i < 20; ++i)
        doubling.push_back("\xA2" + ref4(i + 1) + ref4(i + 1));
    // Object 20 is the small array and object 21 its only element, the one-byte integer 2A, which
    // is 42.
    doubling.push_back("\xA1" + ref4(21));
    doubling.push_back("\x10\x2A");
    auto read = PropertyListSerialization::propertyListWithData(ns::Data::fromString(binaryList(doubling)));
    ASSERT_TRUE(read) << read.error().description();
    Value v = read.value();
    // Twenty steps through the second element lead from object 0 to object 20. The second is taken
    // because a reader that filled in only the first use of a shared array would fail here.
    for (int i = 0; i < 20; ++i)
        v = v[size_t(1)];
    EXPECT_EQ(v[size_t(0)].intValue(), 42);
}

TEST(PropertyList, LimitsAreTheCallers)
{
    auto bytes = PropertyListSerialization::dataWithPropertyList(sampleValue(), PropertyListFormat::Binary).value();
    ns::PropertyListLimits small;
    // One byte less than the input, the tightest limit that must still refuse it.
    small.maxInputSize = bytes.length() - 1;
    EXPECT_TRUE(PropertyListSerialization::propertyListWithData(bytes, nullptr, small).isError());
    ns::PropertyListLimits shallow;
    // The deepest containers in the sample are the dictionary, its list and the small dictionary
    // in that list. That makes three levels, so 2 has to fail and 3 has to pass; deeper nesting in
    // the sample would move this limit.
    shallow.maxDepth = 2;
    EXPECT_TRUE(PropertyListSerialization::propertyListWithData(bytes, nullptr, shallow).isError());
    shallow.maxDepth = 3;
    EXPECT_TRUE(PropertyListSerialization::propertyListWithData(bytes, nullptr, shallow));
}

} // namespace

// The writer sizes every object before it writes any: the objects must tile the space between the
// header and the offset table exactly, and the trailer's widths must be the narrowest that hold the
// table's offset and the object count (references never reach the count), also where those cross a
// width.
TEST(PropertyList, BinaryObjectsFillTheirSpaceExactlyAtEveryWidth)
{
    // The factor keeps the integers distinct, so none are shared and the list has count + 1
    // objects. The conversion to 64 bits comes before the multiplication, as the largest products
    // do not fit an int.
    auto distinctIntegers = [](int count) {
        ns::Array array;
        for (int i = 0; i < count; ++i)
            array.push_back(Value(int64_t(i) * 1000003));
        return Value(std::move(array));
    };
    // Data of 0 to 19 bytes passes the point between 14 and 15 where the length no longer fits the
    // marker byte; the dictionary's own count is past it as well.
    ns::Dictionary wide;
    for (int i = 0; i < 20; ++i)
        wide.set("key" + std::to_string(i), Value(ns::Data(std::vector<uint8_t>(size_t(i), uint8_t(i)))));
    // In UTF-16 this is 30 units, a surrogate pair and one more unit, 33 in all, so its length
    // needs the longer form too.
    wide.set("astral", std::string(30, 'a') + "\xF0\x9F\x93\x85\xC3\xA9");
    struct Case {
        const char* name;
        Value value;
    };
    // The table begins after the 8-byte header and the string. For 244 characters that is 8 + 1
    // marker + 2 for the length + 244 = 255, the last offset that fits one byte; for 65523 the
    // length takes 3, giving 65535. In the integer cases the array counts as an object, so 254
    // integers make 255.
    const Case cases[] = {
        { "table at 255", Value(std::string(244, 'q')) },
        { "table at 256", Value(std::string(245, 'q')) },
        { "table at 65535", Value(std::string(65523, 'q')) },
        { "table at 65536", Value(std::string(65524, 'q')) },
        { "255 objects", distinctIntegers(254) },
        { "256 objects", distinctIntegers(255) },
        { "65536 objects", distinctIntegers(65535) },
        { "every kind", sampleValue() },
        { "long counts and UTF-16", Value(std::move(wide)) },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = writtenAndReadBackAsBinary(c.value);
        if (!bytes)
            continue;
        // Works out from each marker where its object ends and puts the offsets in order. The
        // first must be 8, each end must be the next start, and the last end must be the table, so
        // a gap or an overlap of one byte shows. A low half of F means that the count stands in
        // the integer that follows.
        auto out = test::python(R"(
import plistlib, struct, sys
data = sys.stdin.buffer.read()
plistlib.loads(data, fmt=plistlib.FMT_BINARY)
offset_size, ref_size, count, top, table = struct.unpack('>6xBBQQQ', data[-32:])
def width(n):
    return next(w for w in (1, 2, 4, 8) if n < 1 << (8 * w))
def count_at(p, low):
    if low != 0xF:
        return low, p + 1
    n = 1 << (data[p + 1] & 0xF)
    return int.from_bytes(data[p + 2:p + 2 + n], 'big'), p + 2 + n
def end_of(p):
    high, low = data[p] >> 4, data[p] & 0xF
    if high == 0x0:
        return p + 1
    if high in (0x1, 0x2):
        return p + 1 + (1 << low)
    if high == 0x3:
        return p + 9
    if high == 0x8:
        return p + 2 + low
    n, q = count_at(p, low)
    return q + n * {0x4: 1, 0x5: 1, 0x6: 2, 0xA: ref_size, 0xD: 2 * ref_size}[high]
offsets = sorted(int.from_bytes(data[table + i * offset_size:table + (i + 1) * offset_size], 'big') for i in range(count))
ends = [end_of(p) for p in offsets]
print(len(data) == table + count * offset_size + 32, offsets[0] == 8 and offsets[1:] + [table] == ends,
      offset_size == width(table), ref_size == width(count))
)",
            {}, bytes->toString());
        // In order: the total length, the objects without gaps, the offset width and the reference
        // width.
        EXPECT_EQ(out, "True True True True\n");
    }
}
