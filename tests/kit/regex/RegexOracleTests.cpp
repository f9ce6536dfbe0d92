/*
 * Compares the library with java.util.regex over a table of expressions and subjects. The test
 * sends one line per case to a Java program and expects one line back per case in the same order,
 * while ours builds the corresponding line from the library's own results. Expressions, subjects
 * and replacements travel in Base64, so the tabs and line breaks in them cannot disturb the
 * format. Without /usr/bin/java the test is skipped.
 */
#include "kit/regex/RegexLite.h"

#include "ns/Data.h"
#include "sec/Base64.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Cases where ICU and java.util.regex agree. Where they differ they are left out: Java's split of
// an empty text gives one empty piece (ICU's callers get none); Java's case-insensitive matching
// folds characters one by one while ICU folds "ß" to "ss"; and Java's empty match inside a
// surrogate pair differs; Java's \w and \b know only ASCII letters unless asked, ICU's know all.
struct OracleCase {
    // Chooses the branch in ours: "all" and "split" are tested for, and any other value is handled
    // as a replacement.
    const char* op;
    RXRegexOptions options;
    const char* regex;
    const char* subject;
    // Sent to Java with every row, but read by ours only for replacements.
    const char* replacement;
};

// Some accents are written as escaped bytes, with the literal broken after them. Otherwise a
// following "a" or "e" would be read as another digit of the hexadecimal escape.
const OracleCase kCases[] = {
    { "all", 0, "\\d+", "a1b22c333", "" },
    { "all", 0, "(\\w)(\\d)?", "a1bc2", "" },
    { "all", 0, "(?<year>\\d{4})-(?<month>\\d\\d)", "on 2024-05 and 1999-12", "" },
    { "all", 0, "(?<ch>\\w)\\k<ch>", "aabbcd ee", "" },
    { "all", 0, "(a)|(b)|(c)", "cab", "" },
    { "all", 0, "x*", "axxb", "" },
    { "all", RXRegexCaseless, "hello", "HeLLo hello hELLO", "" },
    { "all", RXRegexCaseless, "αβγ", "ΑΒΓ αβγ", "" },
    { "all", RXRegexMultiline, "^\\w+$", "one\ntwo\nthree", "" },
    { "all", 0, "^\\w+$", "one\ntwo", "" },
    { "all", RXRegexDotAll, "a.b", "a\nb a-b", "" },
    { "all", 0, "a.b", "a\nb a-b", "" },
    { "all", RXRegexComments, "\\d+ # digits\n [a-z]", "12a 3 4b", "" },
    { "all", 0, "\\p{script=Han}+", "课程表 timetable 课表", "" },
    { "all", 0, ".", "a😀b", "" },
    { "all", 0, "\\X",
        "e\xcc\x81"
        "a😀",
        "" },
    { "all", 0, "[😀-😂]+", "x😁😀y", "" },
    { "all", 0, "\\S+", "课程 😀表 ab", "" },
    { "all", 0, "(\\p{L})(\\p{M}*)",
        "ne\xcc\x81"
        "e\xcc\x81\xcc\x88",
        "" },
    { "all", 0, "\\b[a-z]+\\b", "déjà vu, 课程 ok", "" },
    { "split", 0, ",", "a,,b", "" },
    { "split", 0, ",", "a,b,,", "" },
    { "split", 0, ",", ",a", "" },
    { "split", 0, ",", ",,", "" },
    { "split", 0, "\\s*;\\s*", "a ; b;c ;", "" },
    { "split", 0, "(?:)", "课程表", "" },
    { "split", 0, "\\d", "课1程2表", "" },
    { "split", 0, "😀", "a😀b😀", "" },
    { "replace", 0, "(\\w+)@(\\w+)", "ann@host bob@site", "$2 at $1" },
    { "replace", 0, "(\\p{script=Han})", "课程 table", "[$1]" },
    { "replace", 0, "\\p{M}",
        "e\xcc\x81"
        "te\xcc\x81",
        "" },
    { "replace", RXRegexCaseless, "HELLO", "hello Hello", "bye" },
    { "replace", 0, "\\.", "a.b.c", "\\$" },
    { "replace", RXRegexMultiline, "^", "one\ntwo", "> " },
    { "replace", 0, "😀", "a😀b", "$0$0" },
};

std::string b64(std::string_view text)
{
    return sec::Base64::encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Text that does not decode becomes a marker, so it shows up as a mismatch in the comparison.
std::string unb64(std::string_view text)
{
    auto data = sec::Base64::decode(text);
    return data ? data->toString() : std::string("<bad base64>");
}

// The form must equal the Java output character by character. For "all", (\w)(\d)? on "a1bc2"
// gives "0,2 0,1 1,2;2,3 2,3 -1,-1;3,5 3,4 4,5": start and end pairs, with spaces between groups
// and semicolons between matches.
std::string ours(const OracleCase& c)
{
    std::string op = c.op;
    if (op == "all") {
        std::vector<std::string> matches;
        enumerateStringsMatchedByRegex(
            c.subject, c.regex,
            [&](size_t count, const std::string*, const ns::Range* ranges, volatile bool*) {
                std::string match;
                for (size_t i = 0; i < count; ++i) {
                    if (i)
                        match += ' ';
                    // A group that took no part in the match has no position; Java reports -1 for
                    // both its start and its end.
                    if (ranges[i].location == ns::NotFound)
                        match += "-1,-1";
                    else
                        match += std::to_string(ranges[i].location) + "," + std::to_string(ranges[i].end());
                }
                matches.push_back(match);
            },
            c.options);
        std::string out;
        for (size_t i = 0; i < matches.size(); ++i)
            out += (i ? ";" : "") + matches[i];
        return out;
    }
    if (op == "split") {
        auto pieces = componentsSeparatedByRegex(c.subject, c.regex, c.options);
        if (!pieces)
            return "<no result>";
        // The count tells no pieces from one empty piece, since the Base64 of an empty text is
        // empty too: "0:" against "1:".
        std::string out = std::to_string(pieces->size()) + ":";
        for (size_t i = 0; i < pieces->size(); ++i)
            out += (i ? "," : "") + b64((*pieces)[i]);
        return out;
    }
    auto replaced = stringByReplacingOccurrencesOfRegex(c.subject, c.regex, c.replacement, c.options);
    return replaced ? b64(*replaced) : std::string("<no result>");
}

TEST(RegexOracle, AgreesWithJavaUtilRegex)
{
    if (!std::filesystem::exists("/usr/bin/java"))
        GTEST_SKIP() << "no Java on this machine";
    std::string input;
    for (auto& c : kCases)
        input += std::string(c.op) + "\t" + std::to_string(c.options) + "\t" + b64(c.regex) + "\t" + b64(c.subject)
            + "\t" + b64(c.replacement) + "\n";
    auto java = (test::sourceDir() / "tests/kit/regex/RegexOracle.java").string();
    auto result = test::run({ "/usr/bin/java", "-Xshare:auto", java }, input);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> lines;
    size_t start = 0;
    // Only text closed by a line break becomes a line, so output cut off in the middle of its last
    // line fails the count below.
    for (size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(result.out.substr(start, end - start));
    // Fatal, because the loop uses the line number as an index into kCases.
    ASSERT_EQ(lines.size(), std::size(kCases));
    for (size_t i = 0; i < lines.size(); ++i) {
        const OracleCase& c = kCases[i];
        SCOPED_TRACE(std::string(c.op) + " /" + c.regex + "/ on \"" + c.subject + "\"");
        std::string expected = lines[i];
        std::string actual = ours(c);
        // Replaced texts are decoded first so that a mismatch prints readable text; the other
        // forms are compared as they stand.
        if (std::string(c.op) == "replace")
            EXPECT_EQ(unb64(actual), unb64(expected));
        else
            EXPECT_EQ(actual, expected);
    }
}

} // namespace
