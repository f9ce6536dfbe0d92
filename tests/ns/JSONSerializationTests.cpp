#include "ns/JSONSerialization.h"

#include <gtest/gtest.h>

#include <cmath>

using ns::JSONSerialization;

namespace {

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
    EXPECT_TRUE(std::signbit((*value)["a"][3].doubleValue()));
}

// Objects large enough to be sized ahead, with strings that hold the characters of structure, nested
// containers between members and a repeated key, read like small ones.
TEST(JSONSerialization, LargeObjectsReadLikeSmallOnes)
{
    for (size_t members : { 4095, 4096, 4097, 20000 }) {
        SCOPED_TRACE(members);
        std::string text = "{";
        for (size_t i = 0; i < members; ++i) {
            if (i != 0)
                text += ",";
            text += "\"m" + std::to_string(i) + "\":";
            if (i % 5 == 1)
                text += "\"a \\\"}, \\\\\"";
            else if (i % 5 == 2)
                text += "{\"x\":[1,{\"y\":\"]\"}],\"z\":\"}\"}";
            else
                text += std::to_string(i);
        }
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
        EXPECT_TRUE(read(text.substr(0, text.size() - 4)).isError());
    }
}

TEST(JSONSerialization, RefusesWhatIsNotStrictJSON)
{
    for (const char* text : { "", "  ", "[1] x", "// c\n[1]", "[1,]", "{\"a\" 1}", "[\"\xFF\"]", "[\"\\ud800\"]",
             "[01]", "[1e999]", "[\"a\nb\"]", "{\"a\":1,}", "[1", "\xEF\xBB\xBF[]" }) {
        SCOPED_TRACE(text);
        auto result = read(text, JSONSerialization::FragmentsAllowed);
        ASSERT_TRUE(result.isError());
        EXPECT_FALSE(result.error().userInfo()["NSDebugDescription"].string().empty());
    }
    EXPECT_TRUE(read("[1] \r\n\t").hasValue());
}

TEST(JSONSerialization, NestingDepthIsLimited)
{
    std::string ok(512, '[');
    ok += std::string(512, ']');
    EXPECT_TRUE(read(ok).hasValue());
    EXPECT_TRUE(read(std::string(100000, '[')).isError());
    std::string objects;
    for (int i = 0; i < 100000; ++i)
        objects += "{\"a\":";
    EXPECT_TRUE(read(objects).isError());
}
