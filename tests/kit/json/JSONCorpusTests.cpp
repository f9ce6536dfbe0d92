// The benchmark documents through decode → encode → decode, checked against Python's json module.

#include "kit/json/JSONDecoder.h"

#include "kit/json/JXSerializer.h"
#include "ns/JSONSerialization.h"
#include "ns/Value.h"
#include "tests/kit/json/JSONTestSupport.h"
#include "tests/support/TestSupport.h"

// The parameter is a document's base name: "canada" stands for json/corpus/canada.json.
class JSONCorpus : public testing::TestWithParam<const char*> { };

TEST_P(JSONCorpus, DecodesAsPythonDoesAndRoundTrips)
{
    JSON_SHARED_DATA_OR_SKIP(path, std::string("json/corpus/") + GetParam() + ".json");
    auto text = test::readFile(path);
    auto object = objectFromJSONString(text);
    ASSERT_TRUE(object);

    // Compact, indented and escaped output are tried in turn; both kinds of escape share one pass.
    for (uint32_t options : { 0u, uint32_t(JXSerializeOptionPretty),
             uint32_t(JXSerializeOptionEscapeUnicode | JXSerializeOptionEscapeForwardSlashes) }) {
        SCOPED_TRACE(options);
        auto encoded = JSONStringWithOptions(object.value(), options);
        ASSERT_TRUE(encoded);
        auto again = objectFromJSONString(*encoded);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again.value() == object.value());
        // Encoding the decoded copy again must give the same bytes, which also catches a change
        // that comparing trees might let through.
        EXPECT_EQ(JSONStringWithOptions(again.value(), options), encoded);

        test::TempDir folder;
        test::writeFile(folder / "ours.json", *encoded);
        // Python's == takes 1 and 1.0 for equal, but json.dumps writes them differently, so the
        // second comparison catches an integer that turned into a real. Sorting the keys leaves
        // the order of members out of this check.
        auto verdict = test::python("import json, sys\n"
                                    "original = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                                    "ours = json.load(open(sys.argv[2], encoding='utf-8'))\n"
                                    "print('same' if original == ours and json.dumps(original, sort_keys=True) == "
                                    "json.dumps(ours, sort_keys=True) else 'different')\n",
            { path.string(), (folder / "ours.json").string() });
        // The line break comes from Python's print.
        EXPECT_EQ(verdict, "same\n");
    }

    // The platform's reader makes the same tree.
    auto platform = ns::JSONSerialization::JSONObjectWithBytes(text);
    ASSERT_TRUE(platform.hasValue());
    EXPECT_TRUE(platform.value() == object.toValue());
}

INSTANTIATE_TEST_SUITE_P(Documents, JSONCorpus, testing::Values("canada", "citm_catalog", "twitter"));
