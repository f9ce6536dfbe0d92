/*
 * Tests how tag manager messages travel between C++ objects and their wire bytes. Input comes from
 * Python snippets that print serialized messages as hex, or from short byte strings written by
 * hand; it goes through TAGPParse, and the tests read back the fields or the error. In the other
 * direction, the output of TAGPSerialize goes to protoc or Python, so a separate reader confirms
 * it. The last two tests cover hashes of values and the size computed for a value against the
 * bytes written for it.
 */
#include "TagManager/Library/TAGResourceUtil.h"
#include "TagManager/Library/TAGStartup.h"
#include "TagManager/Library/TAGTypes.h"
#include "TagManager/Schema/TAGPResourceWithMetadata.pb.h"
#include "TagManager/Schema/TAGPSchema.h"
#include "TagManager/Schema/TAGPServing.pb.h"
#include "tests/tagmanager/TagManagerTestSupport.h"

#include <gtest/gtest.h>

using namespace veltrane::tagmanager;

namespace {

// Turns serialized bytes into protoc's schema-free text, which shows field numbers instead of
// names, so a comparison pins the wire layout itself. A failing protoc run fails the test but
// still returns whatever was printed.
std::string decodeRaw(const std::string& bytes)
{
    auto result = test::run({ "protoc", "--decode_raw" }, bytes);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

} // namespace

TEST(TAGPSchema, RegistriesHoldTheServingExtension)
{
    TAGRegisterAtProcessStart();
    // Extension 101 attaches TAGPServingValue to a TAGPValue. The type system root registers no
    // extension, but the metadata root must know 101 too, because its message embeds a resource
    // whose values may carry it.
    EXPECT_TRUE(TAGPTypeSystemRoot::extensionRegistry().extensionNumbers().empty());
    EXPECT_TRUE(TAGPServingRoot::extensionRegistry().containsExtension(101));
    EXPECT_TRUE(TAGPResourcewithmetadataRoot::extensionRegistry().containsExtension(101));
}

TEST(TAGPSchema, PythonBuiltResourceParsesToTheSameFields)
{
    auto bytes = tmtest::buildContainer(R"(
b = Builder(version="v7")
b.r.resource_format_version = 3
b.r.usage_context.append("ctx")
i = b.value("hello")
n = b.value(-5)
l = b.value(["a", 2])
b.macro("_c", "m", value="x")
b.emit()
)");
    TAGPResource resource;
    ASSERT_FALSE(TAGPParse(resource, bytes).isError());
    EXPECT_EQ(resource.version(), "v7");
    EXPECT_EQ(resource.resource_format_version(), 3);
    EXPECT_EQ(resource.template_version_set(), "0");
    ASSERT_EQ(resource.usage_context_size(), 1);
    EXPECT_EQ(resource.value(0).string(), "hello");
    EXPECT_EQ(resource.value(1).integer(), -5);
    // Index 4 follows from the order of the slots: "hello" takes 0, -5 takes 1, and the list's
    // items "a" and 2 take 2 and 3 before the list itself. The list's extension holds indexes into
    // resource.value, not the items, so each item is looked up through the resource.
    const auto& list = resource.value(4);
    EXPECT_EQ(list.type(), TAGPValue::LIST);
    ASSERT_TRUE(list.HasExtension(TAGPServingValue::ext));
    const auto& serving = list.GetExtension(TAGPServingValue::ext);
    ASSERT_EQ(serving.list_item_size(), 2);
    EXPECT_EQ(resource.value(serving.list_item(0)).string(), "a");
    EXPECT_EQ(resource.value(serving.list_item(1)).integer(), 2);
    ASSERT_EQ(resource.macro_size(), 1);
    EXPECT_EQ(resource.macro(0).property_size(), 3);
}

TEST(TAGPSchema, DefaultsOfAbsentFields)
{
    TAGPResource resource;
    // Empty input parses because a resource has no required field of its own; the getters then
    // answer the schema's defaults.
    ASSERT_FALSE(TAGPParse(resource, {}).isError());
    EXPECT_EQ(resource.template_version_set(), "0");
    EXPECT_EQ(resource.resource_format_version(), 0);
    TAGPGaExperimentRandom random;
    // The declared default is 2^31 - 1, the largest int32, where a number without a declared
    // default would read 0.
    EXPECT_EQ(random.max_random(), 2147483647);
}

TEST(TAGPSchema, MissingRequiredFieldsAreRefusedWithTheirNames)
{
    // A value without its type (field 1): tag 0x12 is field 2 ("string") only.
    std::string valueBytes = "\x12\x01x";
    TAGPValue value;
    // After the tag come length 1 and the byte 'x', so the bytes are well formed and the error
    // comes from the check for required fields. Its text must name the missing one.
    auto result = TAGPParse(value, std::span(reinterpret_cast<const uint8_t*>(valueBytes.data()), valueBytes.size()));
    ASSERT_TRUE(result.isError());
    EXPECT_NE(result.error().localizedDescription().find("type"), std::string::npos);
    // The partial message still reads String as its type.
    EXPECT_EQ(value.type(), TAGPValue::STRING);

    // SerializePartialToString is needed here: SerializeToString raises an error for a message
    // that lacks a required field, and this one has no resource.
    auto record = tmtest::runBuilder(R"(
m = md.TAGPResourceWithMetadata()
m.time_stamp = 5
sys.stdout.write(m.SerializePartialToString().hex()))");
    auto bytes = tmtest::fromHex(record);
    TAGPResourceWithMetadata withMetadata;
    auto missing = TAGPParse(withMetadata, bytes);
    ASSERT_TRUE(missing.isError());
    EXPECT_EQ(missing.error().code(), int(TAGPSchemaError::MissingRequiredFields));
    EXPECT_NE(missing.error().localizedDescription().find("resource"), std::string::npos);
}

TEST(TAGPSchema, UnknownEnumValueLeavesTheRequiredTypeAbsent)
{
    // type = 42 is no Type: proto2 keeps it as an unknown field, so the value lacks its type.
    std::string bytes = "\x08\x2a";
    TAGPValue value;
    auto result = TAGPParse(value, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(result.isError());
}

TEST(TAGPSchema, MalformedBytesAreRefused)
{
    // 0x0a opens field 1 as length-delimited, and the varint ff ff ff ff 0f announces 4294967295
    // bytes where none follow. The code must be Malformed, so that a caller can tell broken bytes
    // from a message that is merely incomplete.
    std::string bytes = "\x0a\xff\xff\xff\xff\x0f";
    TAGPResource resource;
    auto result = TAGPParse(resource, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.error().code(), int(TAGPSchemaError::Malformed));
}

TEST(TAGPSchema, SerializedRepeatedIntegersAreUnpackedForDecodeRaw)
{
    TAGPRule rule;
    rule.add_add_tag(3);
    rule.add_add_tag(7);
    rule.add_positive_predicate(1);
    auto text = decodeRaw(TAGPSerialize(rule));
    // The predicate was added last but comes first, since the output follows field numbers: 1 for
    // positive_predicate, 3 for add_tag. Packed encoding would join 3 and 7 in a single
    // length-delimited field 3 instead of giving each a line.
    EXPECT_EQ(text, "1: 1\n3: 3\n3: 7\n");

    TAGPValue value;
    value.set_type(TAGPValue::LIST);
    auto* serving = value.MutableExtension(TAGPServingValue::ext);
    serving->add_list_item(4);
    serving->add_list_item(9);
    EXPECT_EQ(decodeRaw(TAGPSerialize(value)), "1: 2\n101 {\n  1: 4\n  1: 9\n}\n");
}

TEST(TAGPSchema, PythonReadsWhatWeWrite)
{
    TAGPResource resource;
    resource.set_version("v1");
    resource.add_key("k");
    auto* value = resource.add_value();
    value->set_type(TAGPValue::MAP);
    // Index 0 is the map itself, so it names itself as key and value. That does not matter here,
    // because the resource is only parsed and printed, not expanded.
    value->MutableExtension(TAGPServingValue::ext)->add_map_key(0);
    value->MutableExtension(TAGPServingValue::ext)->add_map_value(0);
    auto hex = ns::Data::fromString(TAGPSerialize(resource)).hexString();
    auto out = tmtest::runBuilder("r = sv.TAGPResource()\nr.ParseFromString(bytes.fromhex('" + hex
        + "'))\next = r.value[0].Extensions[sv.TAGPServingValue.ext]\n"
          "print(r.version, r.key[0], r.value[0].type, list(ext.map_key), list(ext.map_value))");
    // Python prints an enum field as its integer, so MAP shows as 3.
    EXPECT_EQ(out, "v1 k 3 [0] [0]\n");
}

// The expected numbers fit a running hash that starts at 1 and is multiplied by 31 before each
// addition: first the content, if there is any, then 1 if the value contains references. For "a"
// that is 1 * 31 + 97 = 128, then 128 * 31 + 0 = 3968. A tag reference has no content step and
// gives 31, or 32 with the flag set.
TEST(TAGPSchema, ValueHash)
{
    struct Case {
        const char* name;
        std::function<void(TAGPValue&)> build;
        uint32_t expected;
    };
    auto hashOf = [](const std::function<void(TAGPValue&)>& build) {
        TAGPValue value;
        build(value);
        return TAGPValueHash(value);
    };
    // "a" hashes to 97 as a UTF-16 string hash.
    std::vector<Case> cases {
        { "tag reference", [](TAGPValue& v) { v.set_type(TAGPValue::TAG_REFERENCE); }, 31 },
        { "tag reference with references",
            [](TAGPValue& v) {
                v.set_type(TAGPValue::TAG_REFERENCE);
                v.set_contains_references(true);
            },
            32 },
        { "empty list", [](TAGPValue& v) { v.set_type(TAGPValue::LIST); }, 31 },
        { "string a",
            [](TAGPValue& v) {
                v.set_string("a");
                v.set_type(TAGPValue::STRING);
            },
            (31 + 97) * 31 },
        { "integer 2^32+5",
            [](TAGPValue& v) {
                v.set_type(TAGPValue::INTEGER);
                // Only the low 32 bits, here 5, may count: (31 + 5) * 31 = 1116. Mixing in the
                // high half would give another number.
                v.set_integer((int64_t(1) << 32) + 5);
            },
            (31 + 5) * 31 },
        { "boolean true",
            [](TAGPValue& v) {
                v.set_type(TAGPValue::BOOLEAN);
                v.set_boolean(true);
            },
            32 * 31 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hashOf(c.build), c.expected);
    }
    auto string = [](const char* text) {
        TAGPValue v;
        v.set_type(TAGPValue::STRING);
        v.set_string(text);
        return v;
    };
    TAGPValue ab, ba, map, swapped;
    ab.set_type(TAGPValue::LIST);
    *ab.add_list_item() = string("a");
    *ab.add_list_item() = string("b");
    ba.set_type(TAGPValue::LIST);
    *ba.add_list_item() = string("b");
    *ba.add_list_item() = string("a");
    // Both lists hold the same items, so a hash that merely summed them would fail here.
    EXPECT_NE(TAGPValueHash(ab), TAGPValueHash(ba));
    map.set_type(TAGPValue::MAP);
    *map.add_map_key() = string("k");
    *map.add_map_value() = string("v");
    swapped.set_type(TAGPValue::MAP);
    *swapped.add_map_key() = string("v");
    *swapped.add_map_value() = string("k");
    EXPECT_NE(TAGPValueHash(map), TAGPValueHash(swapped));
    // Escapings and the tag reference do not enter the hash.
    TAGPValue escaped = string("a");
    escaped.add_escaping(TAGPValue::ESCAPE_URI);
    escaped.set_tag_reference("t");
    EXPECT_EQ(TAGPValueHash(escaped), TAGPValueHash(string("a")));
}

TEST(TAGPSchema, InMemoryValueSizeMatchesTheMessage)
{
    auto bytes = tmtest::buildContainer(R"(
b = Builder()
b.value(["text", 300, -1, True, {"k": ["x", Template("a", "b")]}, Macro("m", [12, 1])])
b.emit()
)");
    // Expansion only has to succeed; the loop below works on the message parsed from the same
    // bytes.
    auto expanded = TAGResourceUtil::expandResourceFromBytes(bytes);
    ASSERT_FALSE(expanded.isError());
    TAGPResource resource;
    ASSERT_FALSE(TAGPParse(resource, bytes).isError());
    // Nested parts have slots of their own in the flat value list, so the loop also measures the
    // inner list, map, template and macro, not just the outer list.
    for (int i = 0; i < resource.value_size(); ++i) {
        auto value = TAGResourceUtil::valueFromMessage(resource.value(i));
        SCOPED_TRACE(i);
        // Our own size bookkeeping agrees with what the protobuf runtime writes.
        EXPECT_EQ(value->serializedSize(), TAGResourceUtil::serializeValue(*value).size());
    }
}
