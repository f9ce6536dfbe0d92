/*
 * Runs the regex calls that take a block and checks what the block is handed, what the call
 * returns and what text comes out. Most enumeration tests pass the block built by recorder, which
 * turns each invocation into a Call in a vector owned by the test; firstItems then reduces that
 * vector to the whole matches or pieces. Replacement tests pass lambdas whose optional result is
 * the new text. The later tests turn to refused options, expressions that do not compile, blocks
 * that call back into the library or change the subject, and matches that ICU breaks off.
 */
#include "kit/regex/RegexLite.h"

#include <gtest/gtest.h>
#include <unicode/utypes.h>

namespace {

using Strings = std::vector<std::string>;

// One invocation of a block, copied so that it can be compared after the enumeration has returned.
// Both vectors get one item per count: item 0 is the whole match or piece, the rest are its
// groups.
struct Call {
    Strings strings;
    std::vector<ns::Range> ranges;
};

// The returned block keeps a reference to calls, so the vector must outlive it. stopAfter is
// compared with the size of the vector, so entries left over from an earlier enumeration count
// too.
RXEnumerationBlock recorder(std::vector<Call>& calls, size_t stopAfter = SIZE_MAX)
{
    return [&calls, stopAfter](size_t count, const std::string* strings, const ns::Range* ranges, volatile bool* stop) {
        Call call;
        for (size_t i = 0; i < count; ++i) {
            // strings is null when the enumeration was asked for ranges only; the marker keeps
            // both vectors the same length.
            call.strings.push_back(strings ? strings[i] : "<null>");
            call.ranges.push_back(ranges[i]);
        }
        calls.push_back(std::move(call));
        // The call is stored before the flag is set, so with stopAfter 1 the first match is
        // recorded and then ends the enumeration.
        if (calls.size() >= stopAfter)
            *stop = true;
    };
}

// An invocation with a count of zero gets a marker of its own, as call.strings[0] would read past
// the end of an empty vector.
Strings firstItems(const std::vector<Call>& calls)
{
    Strings items;
    for (auto& call : calls)
        items.push_back(call.strings.empty() ? "<empty call>" : call.strings[0]);
    return items;
}

TEST(RegexBlocks, MatchesWithGroups)
{
    std::string subject = "a=1, b=22, c=333";
    std::vector<Call> calls;
    EXPECT_TRUE(enumerateStringsMatchedByRegex(subject, "(\\w)=(\\d+)", recorder(calls)));
    ASSERT_EQ(calls.size(), 3u);
    for (auto& call : calls)
        EXPECT_EQ(call.strings.size(), 3u) << "the match and two groups";
    EXPECT_EQ(calls[2].strings, (Strings { "c=333", "c", "333" }));
    // Ranges are location and length within the whole subject: "b=22" follows the five characters
    // of "a=1, ", so it is at 5 with length 4, and its group "22" is at 7.
    EXPECT_EQ(calls[1].ranges, (std::vector<ns::Range> { { 5, 4 }, { 5, 1 }, { 7, 2 } }));

    std::string mutableSubject = subject;
    int replaced = replaceOccurrencesOfRegexUsingBlock(mutableSubject, "(\\w)=(\\d+)",
        [](size_t, const std::string* s, const ns::Range*, volatile bool*) -> std::optional<std::string> {
            // Item 0 is the whole match, so items 1 and 2 are the groups: "b=22" becomes "22=b".
            return s[2] + "=" + s[1];
        });
    EXPECT_EQ(replaced, 3);
    EXPECT_EQ(mutableSubject, "1=a, 22=b, 333=c");
}

TEST(RegexBlocks, SeparatedPieces)
{
    // The two ends treat empty pieces differently: ",x" keeps the empty piece before the comma,
    // while "a," passes nothing for the empty text after it. An expression that matches the empty
    // text cuts between the characters and adds no empty piece at either end.
    struct Case {
        std::string subject;
        std::string regex;
        Strings pieces;
    } cases[] = {
        { "a,b", ",", { "a", "b" } },
        { "a,", ",", { "a" } },
        // A step cannot look ahead: of the run of empty pieces before the last match, all but the
        // last one are passed.
        { "a,,,", ",", { "a", "" } },
        { "abc", "(?:)", { "a", "b", "c" } },
        { ",x", ",", { "", "x" } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.subject);
        std::vector<Call> calls;
        EXPECT_TRUE(enumerateStringsSeparatedByRegex(c.subject, c.regex, recorder(calls)));
        EXPECT_EQ(firstItems(calls), c.pieces);
    }
    std::vector<Call> calls;
    EXPECT_TRUE(enumerateStringsSeparatedByRegex("k1v2w", "(\\d)", recorder(calls)));
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].strings, (Strings { "k", "1" })) << "a piece comes with the groups of the match ending it";
    EXPECT_EQ(calls[2].strings, (Strings { "w" })) << "the final piece comes alone";
}

TEST(RegexBlocks, StopFlagEndsAfterTheCall)
{
    std::vector<Call> calls;
    // Being stopped by the block still counts as success; false is kept for failures.
    EXPECT_TRUE(enumerateStringsMatchedByRegex("1 2 3 4", "\\d", recorder(calls, 1)));
    EXPECT_EQ(calls.size(), 1u);

    // The replacement returned together with the stop flag is still used, so the first digit
    // changes and the other three stay.
    auto replaced = stringByReplacingOccurrencesOfRegexUsingBlock("1 2 3 4", "\\d",
        [](size_t, const std::string*, const ns::Range*, volatile bool* stop) -> std::optional<std::string> {
            *stop = true;
            return "one";
        });
    EXPECT_EQ(replaced, "one 2 3 4") << "the rest of the range is copied unchanged";
}

TEST(RegexBlocks, ReplacementEdgeCases)
{
    // An empty optional deletes the match; it does not mean "leave it as it is".
    auto deleted = stringByReplacingOccurrencesOfRegexUsingBlock("a1b2", "\\d",
        [](size_t, const std::string*, const ns::Range*, volatile bool*) { return std::optional<std::string>(); });
    EXPECT_EQ(deleted, "ab");
    // The release option is accepted by this replacing call, while a plain enumeration refuses it,
    // as InvalidEnumerationOptionsRaise checks.
    auto itemOne = stringByReplacingOccurrencesOfRegexUsingBlock(
        "x=1 y=2", "(\\w)=(\\d)",
        [](size_t, const std::string* s, const ns::Range*, volatile bool*) { return std::optional<std::string>(s[1]); },
        0, RXWholeRange, nullptr, RXRegexEnumerationReleaseReplacement);
    EXPECT_EQ(itemOne, "x y");
    // The result holds the text of the range alone: { 2, 3 } selects "2 3", so the leading "1 " is
    // missing from "# #".
    auto ranged = stringByReplacingOccurrencesOfRegexUsingBlock("1 2 3", "\\d",
        [](size_t, const std::string*, const ns::Range*, volatile bool*) { return std::optional<std::string>("#"); }, 0,
        { 2, 3 });
    EXPECT_EQ(ranged, "# #");

    std::string untouched = "no digits";
    // Zero means that nothing matched; a failure gives -1 instead.
    EXPECT_EQ(replaceOccurrencesOfRegexUsingBlock(untouched, "\\d",
                  [](size_t, const std::string*, const ns::Range*, volatile bool*) {
                      return std::optional<std::string>("#");
                  }),
        0);
    EXPECT_EQ(untouched, "no digits");
}

TEST(RegexBlocks, NoCapturedStringsPassesOnlyRanges)
{
    std::vector<Call> calls;
    EXPECT_TRUE(enumerateStringsMatchedByRegex(
        "ab 课程", "\\p{Han}+", recorder(calls), 0, RXWholeRange, nullptr, RXRegexEnumerationNoCapturedStrings));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].strings, (Strings { "<null>" }));
    // Ranges do not count UTF-8 bytes: the two characters take six bytes, but the length is 2.
    EXPECT_EQ(calls[0].ranges[0], (ns::Range { 3, 2 }));
    // The recorder only appends, so the vector has to be emptied before it is used again.
    calls.clear();
    EXPECT_TRUE(enumerateStringsMatchedByRegex(
        "ab 课程", "\\w+", recorder(calls), 0, RXWholeRange, nullptr, RXRegexEnumerationSharedCapturedStrings));
    EXPECT_EQ(firstItems(calls), (Strings { "ab", "课程" }));
}

TEST(RegexBlocks, InvalidEnumerationOptionsRaise)
{
    std::vector<Call> calls;
    // Refused are an option about replacements where nothing is replaced, the two captured-string
    // options together, and the bare values 0x1000 and 1.
    for (RXRegexEnumerationOptions options : { RXRegexEnumerationOptions(RXRegexEnumerationReleaseReplacement),
             RXRegexEnumerationOptions(RXRegexEnumerationNoCapturedStrings | RXRegexEnumerationSharedCapturedStrings),
             RXRegexEnumerationOptions(0x1000), RXRegexEnumerationOptions(1) }) {
        SCOPED_TRACE(options);
        try {
            enumerateStringsMatchedByRegex("a", "a", recorder(calls), 0, RXWholeRange, nullptr, options);
            ADD_FAILURE() << "no exception";
        } catch (const ns::Exception& e) {
            EXPECT_EQ(e.name(), ns::NSInvalidArgumentException);
            EXPECT_EQ(e.reason(),
                "*** -[NSString enumerateStringsMatchedByRegex:options:inRange:error:enumerationOptions:usingBlock:]: "
                "The RXRegexEnumerationOptions argument is not valid.");
        }
    }
    // "a" matches "a", so a check made only after the enumeration had begun would have left a call
    // here.
    EXPECT_TRUE(calls.empty());
    EXPECT_THROW(enumerateStringsMatchedByRegex("a", "a", recorder(calls), 0, { 1, NSUIntegerMax }), ns::Exception);
}

TEST(RegexBlocks, InvalidExpressionFailsWithTheCompileError)
{
    ns::Error error;
    std::vector<Call> calls;
    EXPECT_FALSE(enumerateStringsMatchedByRegex("a", "(", recorder(calls), 0, RXWholeRange, &error));
    EXPECT_EQ(error.code(), U_REGEX_MISMATCHED_PAREN);
    std::string subject = "a";
    EXPECT_EQ(replaceOccurrencesOfRegexUsingBlock(
                  subject, "(", [](size_t, const std::string*, const ns::Range*, volatile bool*) { return "x"; }),
        -1);
    // A successful enumeration leaves the error empty.
    EXPECT_TRUE(enumerateStringsMatchedByRegex("a", "a", recorder(calls), 0, RXWholeRange, &error));
    // The error still held the mismatched parenthesis before the last call, so an empty domain
    // shows that success cleared it.
    EXPECT_TRUE(error.domain().empty());
}

// The blocks run without the cache's lock: they may use the library, even enumerate again.
TEST(RegexBlocks, BlocksMayReenterTheLibrary)
{
    Strings inner;
    EXPECT_TRUE(enumerateStringsMatchedByRegex(
        "ab cd", "\\w+", [&](size_t, const std::string* s, const ns::Range*, volatile bool*) {
            EXPECT_TRUE(isMatchedByRegex(s[0], "^[a-z]+$"));
            // This enumeration runs while the outer one is between two matches; the outer one must
            // keep its own place and go on to "cd".
            enumerateStringsMatchedByRegex(s[0], ".",
                [&](size_t, const std::string* t, const ns::Range*, volatile bool*) { inner.push_back(t[0]); });
        }));
    EXPECT_EQ(inner, (Strings { "a", "b", "c", "d" }));
}

TEST(RegexBlocks, SnapshotIgnoresChangesMadeInsideTheBlock)
{
    std::string subject = "one two three";
    Strings seen;
    EXPECT_TRUE(enumerateStringsMatchedByRegex(
        subject, "\\w+", [&](size_t, const std::string* s, const ns::Range*, volatile bool*) {
            seen.push_back(s[0]);
            // Overwritten during the first call, with a longer text that may also move the
            // string's storage. "two" and "three" can then only come from the text as it was at
            // the start.
            subject = "changed entirely, and longer than before";
        }));
    EXPECT_EQ(seen, (Strings { "one", "two", "three" }));
}

// A replacement that ICU breaks off part-way is a failure: no half-replaced text, the receiver
// unchanged.
TEST(RegexBlocks, ReplacementBrokenOffByICUChangesNothing)
{
    // The alternatives make the failure come late: "x" matches at once, then (a+)+$ has to try the
    // many ways of dividing 64 a's into groups, each of which fails at the final "b".
    std::string subject = "x " + std::string(64, 'a') + "b";
    std::string before = subject;
    std::string regex = "x|(a+)+$";
    int calls = 0;
    RXReplacementBlock block = [&](size_t, const std::string*, const ns::Range*, volatile bool*) {
        ++calls;
        return std::optional<std::string>("X");
    };
    ns::Error error;
    EXPECT_EQ(replaceOccurrencesOfRegexUsingBlock(subject, regex, block, 0, RXWholeRange, &error), -1);
    EXPECT_EQ(calls, 1) << "the first match was replaced before the time limit struck";
    EXPECT_EQ(subject, before);
    EXPECT_EQ(error.code(), U_REGEX_TIME_OUT);
    EXPECT_EQ(error.userInfo()[ns::NSLocalizedDescriptionKey].string(), "An unexpected error occurred.");

    EXPECT_EQ(
        stringByReplacingOccurrencesOfRegexUsingBlock(subject, regex, block, 0, RXWholeRange, &error), std::nullopt);
    EXPECT_EQ(error.code(), U_REGEX_TIME_OUT);

    std::vector<Call> seen;
    EXPECT_FALSE(enumerateStringsMatchedByRegex(subject, regex, recorder(seen), 0, RXWholeRange, &error))
        << "an enumeration that ICU broke off did not complete";
    // The match on "x" had already reached the block. An enumeration that returns false may
    // therefore have had effects, whereas a failed replacement leaves no trace in the text.
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(error.code(), U_REGEX_TIME_OUT);
}

} // namespace
