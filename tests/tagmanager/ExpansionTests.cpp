/*
 * Turns short Python snippets into serialized containers and checks how TAGResourceUtil expands or
 * refuses them. Faults are tested by two routes: expandResource throws and logs the cause, whereas
 * expandResourceFromBytes hands back a result that holds an error. The tests of accepted
 * containers look at shared values, at macros filed by name and at an almost empty resource.
 * Values, keys and properties refer to each other by position in the container's lists, which is
 * what most of the faulty snippets abuse.
 */
#include "TagManager/Library/TAGExceptions.h"
#include "TagManager/Library/TAGResourceUtil.h"
#include "TagManager/Library/TAGTypes.h"
#include "TagManager/Library/Util/TAGLog.h"
#include "TagManager/Schema/TAGPSchema.h"
#include "TagManager/Schema/TAGPServing.pb.h"
#include "ns/Exception.h"
#include "tests/tagmanager/TagManagerTestSupport.h"

#include <gtest/gtest.h>

using namespace veltrane::tagmanager;

namespace {

// Expands and answers the error messages logged, or fails when the expansion unexpectedly passes.
std::vector<std::string> refusalOf(const std::string& snippet)
{
    auto bytes = tmtest::buildContainer(snippet);
    TAGPResource resource;
    // Parsing has to succeed here, so that the refusal is known to come from the expansion and not
    // from the parser.
    EXPECT_FALSE(TAGPParse(resource, bytes).isError());
    return tmtest::logged([&] {
        try {
            TAGResourceUtil::expandResource(resource);
            ADD_FAILURE() << "the resource expanded";
        } catch (const ns::Exception& e) {
            // Name and reason are the same for every fault, so the logged messages are the only
            // way to tell which check refused the resource.
            EXPECT_EQ(e.name(), TAGInvalidResourceException);
            EXPECT_EQ(e.reason(), "Resource is invalid");
        }
    });
}

} // namespace

TEST(TAGResourceUtil, SharedPositionsExpandToOneObject)
{
    auto bytes = tmtest::buildContainer(R"(
b = Builder()
b.raw(V.LIST, serving={"list_item": [1]})
b.raw(V.STRING, string="a")
p = b.property("k", 0)
q = b.property("k2", 1)
c = b.r.macro.add(); c.function = 0; c.property.extend([b.property("instance_name", 1), p, q])
b.emit()
)");
    TAGPResource resource;
    ASSERT_FALSE(TAGPParse(resource, bytes).isError());
    auto expanded = TAGResourceUtil::expandResource(resource);
    // The macro's name comes from its "instance_name" property, which points at value 1, the
    // string "a".
    auto* macros = expanded->macrosByName("a");
    ASSERT_TRUE(macros);
    auto list = (*macros)[0]->propertyForKey("k");
    ASSERT_EQ(list->listItem.size(), 1u);
    // Value 1 is reached twice, through the list at position 0 and through "k2". Both must give
    // the same object, so the expansion has to reuse a position it has already expanded.
    EXPECT_EQ(list->listItem[0], (*macros)[0]->propertyForKey("k2"));
}

TEST(TAGResourceUtil, FaultyResourcesAreRefused)
{
    struct Case {
        const char* name;
        const char* snippet;
        // Compared as a whole, so small differences count: a bad value position held by a property
        // is reported "in values", one held by a list "in value".
        const char* message;
    };
    // Positions are printed as unsigned 32-bit numbers, which is why -1 appears as 4294967295. In
    // "self cycle" the list at position 0 names itself as its item, so 0 is both the current and
    // the only previous reference. The snippets with a bad position otherwise point past a list
    // that is too short or empty.
    std::vector<Case> cases {
        { "self cycle", "b.raw(V.LIST, serving={'list_item': [0]})\nb.emit()",
            "TagManager error: Value cycle detected.  Current value reference: 0.  Previous value references: {(0)}." },
        { "negative value position",
            "b.raw(V.STRING, string='x')\nc = b.r.tag.add(); c.function = 0; c.property.append(b.property('k', "
            "-1))\nb.emit()",
            "TagManager error: Index out of bounds detected: 4294967295 in values" },
        { "uneven map",
            "b.raw(V.STRING, string='x')\nb.raw(V.MAP, serving={'map_key': [0, 0], 'map_value': [0]})\nb.emit()",
            "TagManager error: Uneven map keys (2) and map values (1)" },
        { "list without serving value", "b.raw(V.LIST)\nb.emit()",
            "TagManager error: Expected a ServingValue and didn't get one" },
        { "macro reference without name", "b.raw(V.MACRO_REFERENCE, serving={})\nb.emit()",
            "TagManager error: Missing macro name reference" },
        { "value position past the end", "b.raw(V.LIST, serving={'list_item': [5]})\nb.emit()",
            "TagManager error: Index out of bounds detected: 5 in value" },
        { "property position", "c = b.r.tag.add(); c.function = 0; c.property.append(3)\nb.emit()",
            "TagManager error: Index out of bounds detected: 3 in properties" },
        { "key position",
            "b.raw(V.STRING, string='x')\np = b.r.property.add(); p.key = 9; p.value = 0\n"
            "c = b.r.tag.add(); c.function = 0; c.property.append(0)\nb.emit()",
            "TagManager error: Index out of bounds detected: 9 in keys" },
        { "rule position", "b.rule(add_tags=[0])\nb.emit()",
            "TagManager error: Index out of bounds detected: 0 in tags" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto messages = refusalOf(std::string("b = Builder()\n") + c.snippet);
        // Calling back() on an empty vector is undefined, so the test has to stop here if nothing
        // was logged.
        ASSERT_FALSE(messages.empty());
        // Only the last message is the refusal itself; warnings may come before it, as with the
        // tag reference below.
        EXPECT_EQ(messages.back(), c.message);
    }
    auto tagReference = refusalOf("b = Builder()\nb.raw(V.TAG_REFERENCE)\nb.emit()");
    ASSERT_EQ(tagReference.size(), 2u);
    EXPECT_EQ(tagReference[0], "TagManager warning: Tag type of TagReference shouldn't be present");
    // An rfind limited to position 0 that answers 0 means the message starts with this text; what
    // follows the prefix is left open.
    EXPECT_EQ(tagReference[1].rfind("TagManager error: Invalid value: ", 0), 0u);
}

TEST(TAGResourceUtil, ScalarsWithoutServingValueAndEmptyResources)
{
    // A string needs no serving value, unlike the V.LIST of the faulty cases, which is refused
    // without one.
    auto expanded = tmtest::expandContainer("b = Builder(version='v9')\nb.raw(V.STRING, string='a')\nb.emit()");
    ASSERT_TRUE(expanded);
    EXPECT_TRUE(expanded->rules().empty());
    EXPECT_TRUE(expanded->allMacros().empty());
    EXPECT_EQ(expanded->version(), "v9");
}

TEST(TAGResourceUtil, MacrosAreFiledByNameInOrderAndLaterPropertiesWin)
{
    // The second macro ends up with two "value" properties, its own and the appended "third", and
    // the later one must win. Both macros are called "m", so they share one entry and keep the
    // order in which they were added.
    auto expanded = tmtest::expandContainer(R"(
b = Builder()
b.macro("_c", "m", value="first")
b.macro("_c", "m", value="second")
c = b.r.macro[1]
c.property.append(b.property("value", b.value("third")))
b.emit()
)");
    ASSERT_TRUE(expanded);
    auto* calls = expanded->macrosByName("m");
    ASSERT_TRUE(calls);
    ASSERT_EQ(calls->size(), 2u);
    // The first call still reads "first", so the appended property changed the second call alone.
    EXPECT_EQ((*calls)[0]->propertyForKey("value")->string, "first");
    EXPECT_EQ((*calls)[1]->propertyForKey("value")->string, "third");
}

TEST(TAGResourceUtil, HostileContainersAreRefusedWithoutCrashing)
{
    struct Case {
        const char* name;
        const char* snippet;
    };
    // The deep chain holds no cycle, so a cycle check alone would not stop it. In the long cycle,
    // value 49 points back to value 0. The last case stores its string of 1,000,000 characters
    // once, but 100 tags refer to it, which makes 100,000,000 characters when each use is counted.
    std::vector<Case> cases {
        // Each list holds the next: a chain far deeper than any real container.
        { "deep index chain",
            "for i in range(20000):\n    b.raw(V.LIST, serving={'list_item': [i + 1]})\nb.raw(V.STRING, "
            "string='end')\nb.emit()" },
        // Each list holds the one before twice: 2^80 leaves unfolded.
        { "shared value blow-up",
            "b.raw(V.STRING, string='leaf')\nfor i in range(80):\n    b.raw(V.LIST, serving={'list_item': [i, "
            "i]})\nb.emit()" },
        { "long cycle", "for i in range(50):\n    b.raw(V.LIST, serving={'list_item': [(i + 1) % 50]})\nb.emit()" },
        { "many properties over a large shared value",
            "b.raw(V.STRING, string='x' * 1000000)\nfor i in range(100):\n    b.tag('_func', str(i))\n    "
            "b.r.tag[i].property.append(b.property('big', 0))\nb.emit()" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = tmtest::buildContainer(std::string("b = Builder()\n") + c.snippet);
        auto expanded = TAGResourceUtil::expandResourceFromBytes(bytes);
        // Which limit or check refuses the container is left open; what matters is that an error
        // comes back instead of a crash or endless work.
        EXPECT_TRUE(expanded.isError());
    }
}

TEST(TAGResourceUtil, RefusesMessagesWithUnknownEnumValuesOrMissingFields)
{
    struct Case {
        const char* name;
        const char* snippet;
    };
    // These snippets write their bytes themselves instead of calling emit.
    // SerializePartialToString is needed because SerializeToString raises an error when a required
    // field is unset. The first snippet serializes a valid type and then overwrites that byte with
    // 99.
    std::vector<Case> cases {
        { "unknown value type",
            "v = b.r.value.add(); v.type = 1\nraw = "
            "bytearray(b.r.SerializeToString())\nraw[raw.index(b'\\x08\\x01')+1] = "
            "99\nsys.stdout.write(bytes(raw).hex())" },
        { "property without value",
            "p = b.r.property.add(); p.key = 0\nsys.stdout.write(b.r.SerializePartialToString().hex())" },
        { "call without function", "c = b.r.tag.add()\nsys.stdout.write(b.r.SerializePartialToString().hex())" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = tmtest::buildContainer(std::string("b = Builder()\n") + c.snippet);
        auto expanded = TAGResourceUtil::expandResourceFromBytes(bytes);
        ASSERT_TRUE(expanded.isError());
        // An enum number the schema doesn't know is treated by the parser as an unknown field,
        // which leaves the type unset; that is why it gives the same code as a field that was left
        // out.
        EXPECT_EQ(expanded.error().code(), int(TAGPSchemaError::MissingRequiredFields));
    }
}
