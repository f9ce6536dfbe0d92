// The public JSON parsing suite, the JSON_checker cases and the round-trip documents, through the
// kit's decoder and the platform's reader.

#include "kit/json/JSONDecoder.h"

#include "kit/json/JXSerializer.h"
#include "ns/Error.h"
#include "ns/JSONSerialization.h"
#include "tests/kit/json/JSONTestSupport.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <map>
#include <set>

namespace {

// The message is empty on success and otherwise holds the description from the decoder's error.
struct Outcome {
    bool decoded { false };
    std::string message;
};

// Besides reporting the outcome, this checks the error's domain and its code of -1 on every
// refusal, so each text refused through it also tests the error's identity. Those checks do not
// stop the caller, which still gets the message to compare.
Outcome decodeStrictly(const std::string& text)
{
    ns::Error error;
    auto object = objectFromJSONDataWithParseOptions(ns::Data::fromString(text), JXParseOptionStrict, &error);
    if (object)
        return { true, "" };
    EXPECT_EQ(error.domain(), JXErrorDomain);
    EXPECT_EQ(error.code(), -1);
    return { false, error.userInfo()[ns::NSLocalizedDescriptionKey].string() };
}

// Fragments are allowed so that a top-level scalar such as a lone string is accepted here,
// although the kit's decoder refuses it. An accepted null text also has to count as a value, hence
// hasValue().
bool readsAsFragment(const std::string& text)
{
    return ns::JSONSerialization::JSONObjectWithBytes(text, ns::JSONSerialization::FragmentsAllowed).hasValue();
}

// Lists the direct entries of the folder whose names start with the prefix; nothing below a
// subfolder is visited. An empty result is not an error here, so a caller that needs files has to
// check for them.
std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder, const std::string& prefix)
{
    std::vector<std::filesystem::path> files;
    for (auto& entry : std::filesystem::directory_iterator(folder)) {
        // Searching backwards from position 0 can match only at the start of the name, which makes
        // this a starts-with test.
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            files.push_back(entry.path());
    }
    // Directory iteration has no specified order; sorting makes the runs and their failure output
    // repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

// The kit's decoder wants an array or an object at the top level; these valid texts are scalars.
const std::set<std::string> s_topLevelScalars = {
    "y_string_space.json",
    "y_structure_lonely_false.json",
    "y_structure_lonely_int.json",
    "y_structure_lonely_negative_real.json",
    "y_structure_lonely_null.json",
    "y_structure_lonely_string.json",
    "y_structure_lonely_true.json",
    "y_structure_string_empty.json",
};

} // namespace

// A valid text has two acceptable outcomes in the kit's decoder, depending on whether its file is
// listed in s_topLevelScalars, and just one in the platform's reader.
TEST(JSONConformance, AcceptsEveryValidText)
{
    JSON_SHARED_DATA_OR_SKIP(folder, "json/test_parsing");
    auto files = filesIn(folder, "y_");
    // With no files the loop would pass without having checked anything.
    ASSERT_FALSE(files.empty());
    for (auto& path : files) {
        auto name = path.filename().string();
        SCOPED_TRACE(name);
        auto text = test::readFile(path);
        auto outcome = decodeStrictly(text);
        // The exact message shows that a scalar is refused for its place at the top level and not
        // for its own spelling.
        if (s_topLevelScalars.count(name)) {
            EXPECT_FALSE(outcome.decoded);
            EXPECT_EQ(outcome.message, "Expected either '[' or '{'.");
        } else {
            EXPECT_TRUE(outcome.decoded) << outcome.message;
        }
        EXPECT_TRUE(readsAsFragment(text));
    }
}

TEST(JSONConformance, RejectsEveryInvalidText)
{
    JSON_SHARED_DATA_OR_SKIP(folder, "json/test_parsing");
    auto files = filesIn(folder, "n_");
    ASSERT_FALSE(files.empty());
    for (auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        auto text = test::readFile(path);
        auto outcome = decodeStrictly(text);
        EXPECT_FALSE(outcome.decoded);
        // A refusal has to explain itself; an empty message would look like success to anything
        // that judges by the message alone.
        EXPECT_FALSE(outcome.message.empty());
        EXPECT_FALSE(readsAsFragment(text));
    }
}

// The texts the suite leaves to the implementation: what both readers answer, and why.
TEST(JSONConformance, ImplementationDefinedTexts)
{
    JSON_SHARED_DATA_OR_SKIP(folder, "json/test_parsing");
    // One verdict serves both readers, so they must agree on each of these texts. The reason is
    // only printed when an expectation fails.
    struct Verdict {
        bool accepted;
        const char* reason;
    };
    const std::map<std::string, Verdict> verdicts = {
        { "i_number_double_huge_neg_exp.json",
            { true, "underflow reads as 0, as any decimal text below the smallest subnormal" } },
        { "i_number_huge_exp.json", { false, "overflows a double" } },
        { "i_number_neg_int_huge_exp.json", { false, "overflows a double" } },
        { "i_number_pos_double_huge_exp.json", { false, "overflows a double" } },
        { "i_number_real_neg_overflow.json", { false, "overflows a double" } },
        { "i_number_real_pos_overflow.json", { false, "overflows a double" } },
        { "i_number_real_underflow.json", { true, "underflow reads as 0" } },
        { "i_number_too_big_neg_int.json", { false, "below the signed 64-bit minimum" } },
        { "i_number_too_big_pos_int.json", { false, "above the unsigned 64-bit maximum" } },
        { "i_number_very_big_negative_int.json", { false, "below the signed 64-bit minimum" } },
        { "i_object_key_lone_2nd_surrogate.json", { false, "lone low surrogate escape" } },
        { "i_string_1st_surrogate_but_2nd_missing.json", { false, "high surrogate escape without its pair" } },
        { "i_string_1st_valid_surrogate_2nd_invalid.json",
            { false, "high surrogate followed by a non-surrogate escape" } },
        { "i_string_UTF-16LE_with_BOM.json", { false, "not UTF-8" } },
        { "i_string_UTF-8_invalid_sequence.json", { false, "malformed UTF-8" } },
        { "i_string_UTF8_surrogate_U+D800.json", { false, "encoded surrogate is malformed UTF-8" } },
        { "i_string_incomplete_surrogate_and_escape_valid.json", { false, "high surrogate escape without its pair" } },
        { "i_string_incomplete_surrogate_pair.json", { false, "high surrogate escape without its pair" } },
        { "i_string_incomplete_surrogates_escape_valid.json",
            { false, "high surrogate followed by a non-surrogate escape" } },
        { "i_string_invalid_lonely_surrogate.json", { false, "high surrogate escape without its pair" } },
        { "i_string_invalid_surrogate.json", { false, "high surrogate escape without its pair" } },
        { "i_string_invalid_utf-8.json", { false, "malformed UTF-8" } },
        { "i_string_inverted_surrogates_U+1D11E.json", { false, "lone low surrogate escape" } },
        { "i_string_iso_latin_1.json", { false, "malformed UTF-8" } },
        { "i_string_lone_second_surrogate.json", { false, "lone low surrogate escape" } },
        { "i_string_lone_utf8_continuation_byte.json", { false, "malformed UTF-8" } },
        { "i_string_not_in_unicode_range.json", { false, "malformed UTF-8" } },
        { "i_string_overlong_sequence_2_bytes.json", { false, "overlong UTF-8" } },
        { "i_string_overlong_sequence_6_bytes.json", { false, "overlong UTF-8" } },
        { "i_string_overlong_sequence_6_bytes_null.json", { false, "overlong UTF-8" } },
        { "i_string_truncated-utf-8.json", { false, "malformed UTF-8" } },
        { "i_string_utf16BE_no_BOM.json", { false, "not UTF-8" } },
        { "i_string_utf16LE_no_BOM.json", { false, "not UTF-8" } },
        { "i_structure_500_nested_arrays.json", { true, "within the nesting limit" } },
        { "i_structure_UTF-8_BOM_empty_object.json", { false, "a byte-order mark is not JSON whitespace" } },
    };
    auto files = filesIn(folder, "i_");
    ASSERT_FALSE(files.empty());
    for (auto& path : files) {
        auto name = path.filename().string();
        SCOPED_TRACE(name);
        auto found = verdicts.find(name);
        // A file without an entry ends the test at once, so a text added to the folder needs a
        // verdict here first. An entry whose file is absent goes unnoticed, because the loop walks
        // the files and not the map.
        ASSERT_NE(found, verdicts.end()) << "no verdict recorded";
        auto text = test::readFile(path);
        EXPECT_EQ(decodeStrictly(text).decoded, found->second.accepted) << found->second.reason;
        EXPECT_EQ(readsAsFragment(text), found->second.accepted) << found->second.reason;
        // Loose Unicode turns every bad sequence into U+FFFD, so no string case fails then.
        if (name.rfind("i_string_", 0) == 0 && name.find("utf16") == std::string::npos
            && name.find("UTF-16") == std::string::npos) {
            // The UTF-16 texts are left out because their brackets and quotes also take two bytes
            // each. The bytes that do not fit then lie outside any string, where replacing bad
            // sequences does not help.
            EXPECT_TRUE(objectFromJSONStringWithParseOptions(text, JXParseOptionLooseUnicode)) << name;
        }
    }
}

// Both readers must take the pass files and refuse the fail files, apart from two that are picked
// out by their exact names before the general rule applies.
TEST(JSONConformance, JSONCheckerCasesAgree)
{
    JSON_SHARED_DATA_OR_SKIP(folder, "json/jsonchecker");
    for (auto& path : filesIn(folder, "pass")) {
        SCOPED_TRACE(path.filename().string());
        auto text = test::readFile(path);
        EXPECT_TRUE(decodeStrictly(text).decoded);
        EXPECT_TRUE(readsAsFragment(text));
    }
    for (auto& path : filesIn(folder, "fail")) {
        auto name = path.filename().string();
        SCOPED_TRACE(name);
        auto text = test::readFile(path);
        if (name == "fail01_EXCLUDE.json") {
            // A top-level string: valid JSON, which only the platform's reader takes.
            EXPECT_EQ(decodeStrictly(text).message, "Expected either '[' or '{'.");
            EXPECT_TRUE(readsAsFragment(text));
        } else if (name == "fail18_EXCLUDE.json") {
            // Twenty levels deep is well within the limit.
            EXPECT_TRUE(decodeStrictly(text).decoded);
            EXPECT_TRUE(readsAsFragment(text));
        } else {
            // Every other fail file is broken JSON and not just unwelcome at the top level, so
            // allowing fragments makes no difference to the platform's reader.
            EXPECT_FALSE(decodeStrictly(text).decoded);
            EXPECT_FALSE(readsAsFragment(text));
        }
    }
}

// Comparing bytes and not trees means that the spelling of numbers, the escapes and the order of
// members must all survive decoding and encoding.
TEST(JSONConformance, RoundTripDocumentsEncodeToTheSameBytes)
{
    JSON_SHARED_DATA_OR_SKIP(folder, "json/roundtrip");
    auto files = filesIn(folder, "roundtrip");
    ASSERT_FALSE(files.empty());
    for (auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        auto text = test::readFile(path);
        // Line breaks after the document are not part of the tree, so the encoder cannot give them
        // back. Only the end is trimmed; whitespace between tokens would still make the comparison
        // fail.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        auto object = objectFromJSONString(text);
        ASSERT_TRUE(object);
        // A failed encoding becomes the text "<failed>" and shows up as a plain mismatch, so no
        // empty result is ever read.
        EXPECT_EQ(JSONString(object.value()).value_or("<failed>"), text);
        // The platform's values take the same way back.
        EXPECT_EQ(JSONString(object.toValue()).value_or("<failed>"), text);
    }
}
