/*
 * Checks the regular expression functions on strings: splitting, matching, captures, dictionaries
 * and replacing. Calls without a range search the whole subject, and a range given is counted from
 * the start of that subject. Where the return type allows it, a search without a match and an
 * invalid expression give different results; elsewhere only the error pointer tells them apart.
 * The last test repeats queries on one subject, so that an answer kept from an earlier search
 * would show if it were reused for the wrong range or group.
 */
#include "kit/regex/RegexLite.h"

#include <gtest/gtest.h>
#include <unicode/utypes.h>

namespace {

using Strings = std::vector<std::string>;

// Empty pieces at the start and in the middle are kept, those at the end are dropped: "a,b,,"
// would end in two empty pieces and yields only a and b. An empty subject yields an empty list,
// not a list of one empty piece.
TEST(RegexString, SplitTable)
{
    struct Case {
        std::string subject;
        std::string regex;
        Strings expected;
    } cases[] = {
        { "a,,b", ",", { "a", "", "b" } },
        { "a,b,,", ",", { "a", "b" } },
        { ",a", ",", { "", "a" } },
        { "", ",", {} },
        { "abc", ",", { "abc" } },
        // Each piece is followed by the groups of the match that ends it.
        { "a1b2c", "(\\d)", { "a", "1", "b", "2", "c" } },
        // A group that took no part shows as "".
        { "a1b-c", "(\\d)|-", { "a", "1", "b", "", "c" } },
        // An expression that only matches the empty string splits between characters.
        { "abc", "(?:)", { "a", "b", "c" } },
        { "课程表", "(?:)", { "课", "程", "表" } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.subject + " / " + c.regex);
        auto pieces = componentsSeparatedByRegex(c.subject, c.regex);
        ASSERT_TRUE(pieces);
        EXPECT_EQ(*pieces, c.expected);
    }
}

TEST(RegexString, RangesLimitTheSearch)
{
    std::string subject = "x1 y2 z3";
    // A range is a location and a length, so { 3, 5 } covers offsets 3 to 7, "y2 z3", and the
    // digit at offset 1 is left out.
    EXPECT_EQ(componentsMatchedByRegex(subject, "\\d", 0, { 3, 5 }), (Strings { "2", "3" }));
    // The result counts from the start of the subject, not of the range: y2 is at offset 3
    // although the search began at 1.
    EXPECT_EQ(rangeOfRegex(subject, "\\w\\d", 0, { 1, 7 }), (ns::Range { 3, 2 }));
    EXPECT_EQ(componentsSeparatedByRegex(subject, " ", 0, { 0, 5 }), (Strings { "x1", "y2" }));
    // Only the replaced text of the range comes back.
    EXPECT_EQ(stringByReplacingOccurrencesOfRegex(subject, "\\d", "#", 0, { 3, 2 }), "y#");
    EXPECT_TRUE(isMatchedByRegex(subject, "^y", 0, { 3, 5 })) << "ICU sees the range as the whole text";
    EXPECT_FALSE(isMatchedByRegex(subject, "^y"));
}

TEST(RegexString, CapturesAndMissingGroups)
{
    std::string subject = "2024-05 and 1999-12-31";
    // The day is optional, so the first date matches without group 3 and the second one with it.
    std::string regex = "(\\d{4})-(\\d{2})(?:-(\\d{2}))?";
    EXPECT_EQ(captureCountForRegex(regex), 3);
    EXPECT_EQ(captureComponentsMatchedByRegex(subject, regex), (Strings { "2024-05", "2024", "05", "" }));
    auto all = arrayOfCaptureComponentsMatchedByRegex(subject, regex);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[1], (Strings { "1999-12-31", "1999", "12", "31" }));
    EXPECT_EQ(rangeOfRegex(subject, regex, 0, RXWholeRange, 3), ns::NotFoundRange) << "group 3 took no part";
    // Offset 8 is past the first date, so the search meets the second, which starts at 12 and has
    // its day at 20.
    EXPECT_EQ(rangeOfRegex(subject, regex, 0, { 8, 14 }, 3), (ns::Range { 20, 2 }));
    // Each match gives one entry, so the first date holds its place with an empty string.
    EXPECT_EQ(componentsMatchedByRegex(subject, regex, 0, RXWholeRange, 3), (Strings { "", "31" }));
    EXPECT_EQ(stringByMatching(subject, regex, 0, RXWholeRange, 1), "2024");
    EXPECT_EQ(stringByMatching(subject, "nothing"), std::nullopt);

    auto first = dictionaryByMatchingRegex(subject, regex, { { "year", 1 }, { "month", 2 }, { "day", 3 } });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 2u) << "the key of a group that took no part is left out";
    EXPECT_EQ((*first)["year"].string(), "2024");
    EXPECT_EQ((*first)["month"].string(), "05");
    EXPECT_FALSE(first->contains("day"));
    auto rows = arrayOfDictionariesByMatchingRegex(subject, regex, { { "day", 3 }, { "whole", 0 } });
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[1]["day"].string(), "31");
    EXPECT_EQ((*rows)[1]["whole"].string(), "1999-12-31");
    // No match is an empty dictionary here, not an absent result.
    EXPECT_EQ(dictionaryByMatchingRegex("none", regex, { { "year", 1 } }), ns::Dictionary());
}

TEST(RegexString, NoMatchAndInvalidExpressionResults)
{
    ns::Error error;
    EXPECT_EQ(componentsMatchedByRegex("abc", "x"), Strings {});
    EXPECT_EQ(componentsMatchedByRegex("abc", "(", 0, RXWholeRange, 0, &error), std::nullopt);
    EXPECT_EQ(error.domain(), RXICURegexErrorDomain);
    EXPECT_EQ(componentsSeparatedByRegex("abc", "[", 0, RXWholeRange, &error), std::nullopt);
    // NotFoundRange is also the answer for a valid expression that does not match, so the error is
    // what tells the two apart.
    EXPECT_EQ(rangeOfRegex("abc", "(", 0, RXWholeRange, 0, &error), ns::NotFoundRange);
    EXPECT_FALSE(isMatchedByRegex("abc", "(", 0, RXWholeRange, &error));
    EXPECT_EQ(stringByReplacingOccurrencesOfRegex("abc", "(", "x", 0, RXWholeRange, &error), std::nullopt);
    // The error object is shared by the calls above, so this code comes from the replacing call
    // just before.
    EXPECT_EQ(error.code(), U_REGEX_MISMATCHED_PAREN);
    // Without an error pointer the value for no result is all there is.
    EXPECT_EQ(captureCountForRegex("a)"), -1);
    EXPECT_FALSE(isRegexValid("a)"));
}

TEST(RegexString, Replacing)
{
    EXPECT_EQ(stringByReplacingOccurrencesOfRegex("John Smith", "(\\w+) (\\w+)", "$2, $1"), "Smith, John");
    // The template holds a backslash and a dollar sign, which stands for a plain dollar and not
    // for the start of a group reference.
    EXPECT_EQ(stringByReplacingOccurrencesOfRegex("a.b.c", "\\.", "\\$"), "a$b$c");
    EXPECT_EQ(stringByReplacingOccurrencesOfRegex("unchanged", "x", "y"), "unchanged");
    EXPECT_EQ(stringByReplacingOccurrencesOfRegex("aaa", "a", ""), "");
    // A result far longer than the first guess of the output buffer.
    std::string many(3000, 'x');
    auto grown = stringByReplacingOccurrencesOfRegex(many, "x", "<$0$0$0>");
    ASSERT_TRUE(grown);
    // Each x becomes <xxx>, five characters, so 3000 grow to 15000.
    EXPECT_EQ(grown->size(), 3000u * 5);
    EXPECT_EQ(grown->substr(0, 10), "<xxx><xxx>");

    std::string text = "<b>bold</b> and <i>it</i>";
    // The string is changed in place and the number of replacements returned: two opening and two
    // closing tags make 4. Zero means no match and -1 an invalid expression, and both leave the
    // text as it was.
    EXPECT_EQ(replaceOccurrencesOfRegex(text, "<[^>]+>", ""), 4);
    EXPECT_EQ(text, "bold and it");
    EXPECT_EQ(replaceOccurrencesOfRegex(text, "x", "y"), 0);
    EXPECT_EQ(text, "bold and it");
    ns::Error error;
    EXPECT_EQ(replaceOccurrencesOfRegex(text, "(", "y", 0, RXWholeRange, &error), -1);
    EXPECT_EQ(text, "bold and it");
    // Only the range changes.
    std::string mixed = "課 1 課 2 課 3";
    // Offsets count characters, not UTF-8 bytes: offset 4 is the second 課, and seven characters
    // from there reach the final 3. In bytes, offset 4 would be the digit 1.
    EXPECT_EQ(replaceOccurrencesOfRegex(mixed, "\\d", "N", 0, { 4, 7 }), 2);
    EXPECT_EQ(mixed, "課 1 課 N 課 N");
    // A reference to a group the expression does not have is ICU's error, raised.
    std::string before = mixed;
    EXPECT_THROW((void)replaceOccurrencesOfRegex(mixed, "\\d", "$7"), ns::Exception);
    EXPECT_EQ(mixed, before);
}

TEST(RegexString, RepeatedRangeQueriesAnswerFromTheLastSearch)
{
    std::string subject = "find me, find me again";
    auto first = rangeOfRegex(subject, "find (me)");
    EXPECT_EQ(rangeOfRegex(subject, "find (me)"), first);
    EXPECT_EQ(rangeOfRegex(subject, "find (me)", 0, RXWholeRange, 1), (ns::Range { 5, 2 }));
    // Starting at 1 cuts off the first match, so this needs a new search; an answer reused without
    // comparing ranges would be { 0, 7 }.
    EXPECT_EQ(rangeOfRegex(subject, "find (me)", 0, { 1, subject.size() - 1 }), (ns::Range { 9, 7 }));
    // Back on the whole range, the { 9, 7 } of the previous call must not come back.
    EXPECT_EQ(rangeOfRegex(subject, "find (me)"), first);
}

} // namespace
