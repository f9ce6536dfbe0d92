/*
 * Checks the string, percent-escape and charset functions, which take and answer UTF-8 text but
 * count positions in UTF-16 units. Where Python has an equivalent, a test sends its cases to a
 * script as hex lines, reads the answers back in the same order and compares them one by one. The
 * other tests use tables of inputs with expected results. Hex carries the text both ways because
 * the cases hold spaces, zero bytes and ill-formed UTF-8 that would not survive as plain lines.
 */
#include "ns/PercentEscape.h"
#include "ns/String.h"
#include "ns/StringEncoding.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Empty input becomes "-" so that each field stays a visible token: reading with >> would skip an
// empty one and put all later fields out of step. The unsigned loop variable keeps bytes from 0x80
// up from giving a negative index.
std::string textToHex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

// The inverse of textToHex, including "-" for the empty string. The loop takes whole pairs only,
// so an odd last digit would be ignored.
std::string textFromHex(std::string_view hex)
{
    if (hex == "-")
        return {};
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// ASCII, Latin-1, CJK, emoji (surrogate pairs), a combining mark, and ill-formed UTF-8 of every
// kind (stray continuation, truncated sequences, overlong forms, surrogates, beyond U+10FFFF).
const std::vector<std::string>& textCases()
{
    // Some literals are broken in two because a hex escape takes every hex digit that follows:
    // "\x80" directly before "b" would be read as one escape.
    static const std::vector<std::string> cases = {
        "",
        "hello, world",
        "Grüße aus Köln, café",
        "课程表 第3周",
        "😀 smile 👍🏽!",
        "a\xF0\x9F\x98\x80"
        "b\xE4\xB8\xAD"
        "c",
        "e\xCC\x81 and \xC3\xA9",
        "\xFF\xFE broken",
        "trunc\xE4\xB8",
        "\xE4\xB8 middle \xF0\x9F\x98",
        "\xC0\xAF overlong \xE0\x80\xAF",
        "\xED\xA0\x80 surrogate",
        "\xF4\x90\x80\x80 too big",
        "\x80\x80\x80",
        "\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82",
        "ǅungla ﬃ ß İstanbul",
    };
    return cases;
}

// Python decodes each case with errors="replace" (Unicode's maximal-subpart practice) and answers
// the UTF-16 view of the result.
TEST(String, Utf16ViewMatchesPython)
{
    // One line per case, each ended by a newline. The script drops the empty piece after the last
    // newline, so the number of answers equals the number of cases.
    std::string input;
    for (auto& c : textCases())
        input += textToHex(c) + "\n";
    // For each case the script prints an L line with the unit count and units, an S line with the
    // repaired text, R lines with substrings, and E. Locations run one past the end and lengths
    // may overshoot, where Python slices clip, so substringWithRange must clip as well. A range
    // that cuts a surrogate pair gives U+FFFD: units 0+1 of "😀 smile" expect efbfbd.
    std::string out = test::python(R"PY(
import sys
for line in sys.stdin.read().split("\n")[:-1]:
    raw = b"" if line == "-" else bytes.fromhex(line)
    text = raw.decode("utf-8", "replace")
    units = text.encode("utf-16-le")
    n = len(units) // 2
    print("L", n, " ".join("%04x" % int.from_bytes(units[2*i:2*i+2], "little") for i in range(n)) or "-")
    print("S", text.encode("utf-8").hex() or "-")
    for loc in range(0, n + 2):
        for length in (0, 1, 2, 3, n):
            piece = units[2*loc:2*(loc+length)].decode("utf-16-le", "replace")
            print("R", loc, length, piece.encode("utf-8").hex() or "-")
    print("E")
)PY",
        {}, input);
    std::istringstream lines(out);
    for (auto& text : textCases()) {
        SCOPED_TRACE(textToHex(text));
        std::string tag;
        size_t length;
        lines >> tag >> length;
        ASSERT_EQ(tag, "L");
        EXPECT_EQ(ns::utf16Length(text), length);
        std::u16string units = ns::toUtf16(text);
        ASSERT_EQ(units.size(), length);
        for (size_t i = 0; i < length; ++i) {
            std::string hex;
            lines >> hex;
            auto expected = char16_t(std::stoi(hex, nullptr, 16));
            EXPECT_EQ(units[i], expected) << "unit " << i;
            EXPECT_EQ(ns::characterAtIndex(text, i), expected) << "unit " << i;
        }
        // The script prints "-" in place of an empty unit list. It has to be consumed here, or it
        // would be taken for the next tag.
        if (length == 0) {
            std::string dash;
            lines >> dash;
        }
        // The index just past the last unit answers nothing rather than a zero unit.
        EXPECT_EQ(ns::characterAtIndex(text, length), std::nullopt);
        std::string sanitized;
        lines >> tag >> sanitized;
        ASSERT_EQ(tag, "S");
        EXPECT_EQ(textToHex(ns::sanitizedUtf8(text)), sanitized);
        // Repair changes a text exactly when it is ill-formed, so comparing the repaired text with
        // the original tells what isValidUtf8 must answer.
        EXPECT_EQ(ns::isValidUtf8(text), textFromHex(sanitized) == text);
        EXPECT_EQ(ns::fromUtf16(units), textFromHex(sanitized));
        // Reads on until a tag other than R arrives. The check for E after the loop proves that
        // both sides are still in step before the next case starts.
        while (lines >> tag && tag == "R") {
            size_t location, rangeLength;
            std::string expected;
            lines >> location >> rangeLength >> expected;
            EXPECT_EQ(textToHex(ns::substringWithRange(text, { location, rangeLength })), expected)
                << "range " << location << "+" << rangeLength;
        }
        ASSERT_EQ(tag, "E");
    }
}

// The last character of any bytes starts inside the text and, in well-formed text, on a code
// point's first byte; a long text ending in a joined emoji loses exactly that emoji.
TEST(String, TheLastCharacterOfAnyBytesStartsInsideTheText)
{
    for (auto& text : textCases()) {
        SCOPED_TRACE(textToHex(text));
        size_t start = ns::startOfLastCharacter(text);
        if (text.empty()) {
            // Empty text is the one case where the start equals the size, so a caller cannot take
            // it for the index of a byte.
            EXPECT_EQ(start, 0u);
            continue;
        }
        EXPECT_LT(start, text.size());
        if (ns::isValidUtf8(text)) {
            EXPECT_FALSE(ns::isUtf8ContinuationByte(text[start]));
        }
    }
    // Three emoji of four bytes joined by two joiners of three bytes: 18 bytes that count as a
    // single character.
    std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    std::string longText(1000000, 'a');
    EXPECT_EQ(ns::startOfLastCharacter(longText + family), longText.size());
    // A truncated sequence at the end is a character of its own and does not merge with the emoji
    // before it, so the start is 18.
    EXPECT_EQ(ns::startOfLastCharacter(family + "\xE4\xB8"), family.size());
}

TEST(String, CaseMappingMatchesPython)
{
    // These mappings are more than a swap of single letters: "ß" grows to "SS", the ligature to
    // "FFI", the last capital sigma of a word becomes "ς", and the ASCII neighbours of the letters
    // stay as they are. The script does not know "-", so an empty case cannot be added here.
    std::vector<std::string> cases
        = { "Hello World", "AZ@[`{ az~", "straße", "ǅungla", "İstanbul", "ΣΊΣΥΦΟΣ", "课程表 abc", "ﬃ x" };
    std::string input;
    for (auto& c : cases)
        input += textToHex(c) + "\n";
    std::string out = test::python(R"PY(
import sys
for line in sys.stdin.read().split("\n")[:-1]:
    t = bytes.fromhex(line).decode()
    print(t.upper().encode().hex(), t.lower().encode().hex())
)PY",
        {}, input);
    std::istringstream lines(out);
    for (auto& c : cases) {
        SCOPED_TRACE(c);
        std::string upper, lower;
        lines >> upper >> lower;
        EXPECT_EQ(textToHex(ns::uppercaseString(c)), upper);
        EXPECT_EQ(textToHex(ns::lowercaseString(c)), lower);
    }
}

TEST(String, CapitalizesEachWhiteSpaceSeparatedWord)
{
    // The rest of each word is lowered, not just its first letter raised, and the separators are
    // kept as they were.
    EXPECT_EQ(ns::capitalizedString("hello wORLD\tagain"), "Hello World\tAgain");
    // A hyphen does not start a new word, and the double space is not collapsed.
    EXPECT_EQ(ns::capitalizedString("well-known  fact"), "Well-known  Fact");
    EXPECT_EQ(ns::capitalizedString("élan vital"), "Élan Vital");
    EXPECT_EQ(ns::capitalizedString(""), "");
}

TEST(String, TrimsWhiteSpaceAndTheFullSetOfNewlines)
{
    EXPECT_EQ(ns::trimmingWhitespace(" \t a b \t "), "a b");
    // Newlines are not white space for this function, so the outer ones also protect the spaces
    // inside them.
    EXPECT_EQ(ns::trimmingWhitespace("\n a \n"), "\n a \n");
    // Besides the ASCII characters, the set covers the line and paragraph separators, the no-break
    // space, next line and the ideographic space. The space between the letters stays.
    EXPECT_EQ(ns::trimmingWhitespaceAndNewlines("\r\n\u2028 a b\u00A0\u2029\u0085\u3000"), "a b");
    EXPECT_EQ(ns::trimmingWhitespaceAndNewlines("   "), "");
    EXPECT_EQ(ns::trimmingWhitespaceAndNewlines("课程"), "课程");
}

TEST(String, SearchAnswersUtf16Ranges)
{
    struct Case {
        const char* haystack;
        const char* needle;
        ns::CompareOptions options;
        ns::Range expected;
    };
    using O = ns::CompareOptions;
    // Ranges count UTF-16 units: the emoji takes two and each Chinese character one, so the second
    // "课程" starts at 2 + 2 + 2 = 6. Anchored ties the match to the start, or to the end when
    // combined with Backwards. An ill-formed byte counts as one unit, and an empty needle is never
    // found.
    const Case cases[] = {
        { "hello world", "world", O::None, { 6, 5 } },
        { "hello world", "World", O::None, ns::NotFoundRange },
        { "hello world", "WORLD", O::CaseInsensitive, { 6, 5 } },
        { "😀课程😀课程", "课程", O::None, { 2, 2 } },
        { "😀课程😀课程", "课程", O::Backwards, { 6, 2 } },
        { "abcabc", "abc", O::Anchored, { 0, 3 } },
        { "xabc", "abc", O::Anchored, ns::NotFoundRange },
        { "abcx", "abc", O::Anchored | O::Backwards, ns::NotFoundRange },
        { "xabc", "abc", O::Anchored | O::Backwards, { 1, 3 } },
        { "GRÜSSE", "grüsse", O::CaseInsensitive, { 0, 6 } },
        { "Straße ΣΑΣ", "σας", O::CaseInsensitive, { 7, 3 } },
        { "anything", "", O::None, ns::NotFoundRange },
        { "", "a", O::None, ns::NotFoundRange },
        { "\xFF"
          "abc",
            "abc", O::None, { 1, 3 } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.haystack) + " / " + c.needle);
        EXPECT_EQ(ns::rangeOfString(c.haystack, c.needle, c.options), c.expected);
        EXPECT_EQ(ns::containsString(c.haystack, c.needle, c.options), !c.expected.isNotFound());
    }
}

TEST(String, ReplacesSplitsAndTestsAffixes)
{
    EXPECT_EQ(ns::stringByReplacingOccurrencesOfString("a<br />b<br />", "<br />", ""), "ab");
    // Matches are taken from the left and do not overlap: the first two letters become "b" and the
    // third is left over.
    EXPECT_EQ(ns::stringByReplacingOccurrencesOfString("aaa", "aa", "b"), "ba");
    EXPECT_EQ(ns::stringByReplacingOccurrencesOfString("Cat cAT dog", "cat", "🐈", ns::CompareOptions::CaseInsensitive),
        "🐈 🐈 dog");
    // An empty search string leaves the text unchanged.
    EXPECT_EQ(ns::stringByReplacingOccurrencesOfString("abc", "", "x"), "abc");
    EXPECT_EQ(ns::componentsSeparatedByString("a:b::c", ":"), (std::vector<std::string> { "a", "b", "", "c" }));
    // Splitting empty text gives one empty component, not an empty list.
    EXPECT_EQ(ns::componentsSeparatedByString("", ":"), (std::vector<std::string> { "" }));
    EXPECT_EQ(ns::componentsSeparatedByString("a&&b", "&&"), (std::vector<std::string> { "a", "b" }));
    EXPECT_EQ(ns::componentsJoinedByString({ "a", "b", "c" }, ", "), "a, b, c");
    EXPECT_TRUE(ns::hasPrefix("#appstore link", "#appstore"));
    // The empty string does not count as a prefix here, unlike with the standard library's
    // starts_with.
    EXPECT_FALSE(ns::hasPrefix("abc", ""));
    EXPECT_TRUE(ns::hasSuffix("photo.png", ".png"));
    EXPECT_FALSE(ns::hasSuffix("png", "photo.png"));
}

TEST(String, NumericComparisonOrdersVersions)
{
    using R = ns::ComparisonResult;
    struct Case {
        const char* a;
        const char* b;
        R numeric;
        R plain;
    };
    // Numeric order compares runs of digits by value: in "7.10" against "7.9", 10 is above 9,
    // while the plain order sees "1" before "9". Likewise "file2" comes before "file010" only
    // numerically. "7.0" and "7" are not equal in either order, as the longer text comes later.
    const Case cases[] = {
        { "7.0", "6.1", R::Descending, R::Descending },
        { "7.0", "7", R::Descending, R::Descending },
        { "7.0", "7.1", R::Ascending, R::Ascending },
        { "7.10", "7.9", R::Descending, R::Ascending },
        { "10.0", "9.3", R::Descending, R::Ascending },
        { "6.1.4", "6.1", R::Descending, R::Descending },
        { "7.0", "7.0", R::Same, R::Same },
        { "file2", "file010", R::Ascending, R::Descending },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(ns::compare(c.a, c.b, ns::CompareOptions::Numeric), c.numeric);
        EXPECT_EQ(ns::compare(c.a, c.b), c.plain);
    }
    EXPECT_EQ(ns::caseInsensitiveCompare("ABC", "abd"), R::Ascending);
    EXPECT_TRUE(ns::isEqualIgnoringCase("Content-Type", "content-type"));
    // Code-unit order: a character beyond the basic plane sorts before U+FFxx.
    EXPECT_EQ(ns::compare("😀", "\xEF\xBD\x81"), R::Ascending);
}

TEST(String, PathComponents)
{
    struct Case {
        const char* path;
        const char* last;
        const char* extension;
        const char* deletingLast;
        const char* deletingExtension;
    };
    // Trailing slashes are ignored, and the root is its own last component. Only the last dot of
    // the last component starts an extension, so "scratch..tiff" keeps one dot, "dir.d/file" has
    // no extension, and neither has ".hidden", whose only dot leads the name.
    const Case cases[] = {
        { "/tmp/scratch.tiff", "scratch.tiff", "tiff", "/tmp", "/tmp/scratch" },
        { "/tmp/scratch", "scratch", "", "/tmp", "/tmp/scratch" },
        { "/tmp/", "tmp", "", "/", "/tmp" },
        { "/tmp/lock/", "lock", "", "/tmp", "/tmp/lock" },
        { "scratch///", "scratch", "", "", "scratch" },
        { "/", "/", "", "/", "/" },
        { "", "", "", "", "" },
        { "scratch.tiff", "scratch.tiff", "tiff", "", "scratch" },
        { "/scratch..tiff", "scratch..tiff", "tiff", "/", "/scratch." },
        { ".hidden", ".hidden", "", "", ".hidden" },
        { "/a/.scratch.tiff", ".scratch.tiff", "tiff", "/a", "/a/.scratch" },
        { "dir.d/file", "file", "", "dir.d", "dir.d/file" },
        { "archive.tar.gz", "archive.tar.gz", "gz", "", "archive.tar" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ns::lastPathComponent(c.path), c.last);
        EXPECT_EQ(ns::pathExtension(c.path), c.extension);
        EXPECT_EQ(ns::stringByDeletingLastPathComponent(c.path), c.deletingLast);
        EXPECT_EQ(ns::stringByDeletingPathExtension(c.path), c.deletingExtension);
    }
    EXPECT_EQ(ns::stringByAppendingPathComponent("/tmp", "scratch.tiff"), "/tmp/scratch.tiff");
    EXPECT_EQ(ns::stringByAppendingPathComponent("/tmp/", "scratch.tiff"), "/tmp/scratch.tiff");
    EXPECT_EQ(ns::stringByAppendingPathComponent("/", "scratch.tiff"), "/scratch.tiff");
    EXPECT_EQ(ns::stringByAppendingPathComponent("", "scratch.tiff"), "scratch.tiff");
    EXPECT_EQ(ns::stringByAppendingPathComponent("/tmp", ""), "/tmp");
    // A trailing slash on the appended part is dropped.
    EXPECT_EQ(ns::stringByAppendingPathComponent("Documents", "Inbox/"), "Documents/Inbox");
    EXPECT_EQ(ns::stringByAppendingPathExtension("/tmp/scratch.old", "tiff"), "/tmp/scratch.old.tiff");
    // The extension goes onto the last component, so the trailing slash is removed first.
    EXPECT_EQ(ns::stringByAppendingPathExtension("/tmp/", "tiff"), "/tmp.tiff");
    EXPECT_EQ(ns::pathComponents("/tmp/scratch"), (std::vector<std::string> { "/", "tmp", "scratch" }));
    // Repeated slashes count as one separator, but a trailing slash is answered as a component "/"
    // of its own.
    EXPECT_EQ(ns::pathComponents("tmp//scratch/"), (std::vector<std::string> { "tmp", "scratch", "/" }));
}

// urllib.parse.quote keeps letters, digits and "_.-~" plus its `safe` set: the same contract as an
// allowed set of those characters.
TEST(PercentEscape, EscapingMatchesUrllib)
{
    struct Case {
        std::string text;
        std::string safe;
    };
    // The second and third cases differ only in the safe set: "/" becomes %2F in one and stays in
    // the other. The explicit length of the zero-byte case keeps the text from ending at that
    // byte.
    const std::vector<Case> cases = {
        { "hello world", "" },
        { "a+b=c&d/e?f#g", "" },
        { "a+b=c&d/e?f#g", "/" },
        { "课程表 😀 café", "" },
        { "100% sure", "" },
        { "!*'();:@&=+$,/?#[]", "!*'()" },
        { std::string("nul\0byte", 8), "" },
        { "~unreserved-._", "" },
    };
    std::string input;
    for (auto& c : cases)
        input += textToHex(c.text) + " " + textToHex(c.safe) + "\n";
    std::string out = test::python(R"PY(
import sys, urllib.parse
for line in sys.stdin.read().split("\n")[:-1]:
    text, safe = (b"" if h == "-" else bytes.fromhex(h) for h in line.split(" "))
    print(urllib.parse.quote(text, safe=safe.decode()))
)PY",
        {}, input);
    std::istringstream lines(out);
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string expected;
        std::getline(lines, expected);
        // The allowed set is the unreserved characters plus the case's own, which mirrors how
        // quote treats its safe argument.
        EXPECT_EQ(
            ns::stringByAddingPercentEscapes(c.text, ns::URLUnreservedCharacters + ns::AsciiSet(c.safe)), expected);
        // Unescaping must restore the text whichever characters were left unescaped.
        auto back = ns::stringByRemovingPercentEscapes(expected);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, c.text);
    }
}

TEST(PercentEscape, UnescapingAnswersNothingOnBadEscapesOrBadUtf8)
{
    // A plus sign is not turned into a space, and hex digits may be of either case. The failures
    // are of two kinds: escapes that are cut short or not hex, and complete escapes such as %FF,
    // %E8%AF or %C0%AF whose bytes are not valid UTF-8.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        { "a%20b", "a b" },
        { "a+b", "a+b" },
        { "%E8%AF%BE", "课" },
        { "%e8%af%be", "课" },
        { "%", std::nullopt },
        { "abc%2", std::nullopt },
        { "%zz", std::nullopt },
        { "%G0", std::nullopt },
        { "%FF", std::nullopt },
        { "%E8%AF", std::nullopt },
        { "%C0%AF", std::nullopt },
        { "plain", "plain" },
        { "", "" },
    };
    for (auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ns::stringByRemovingPercentEscapes(text), expected);
    }
}

TEST(StringEncoding, ConvertsLikePythonCodecs)
{
    struct Case {
        std::string text;
        std::string charset;
        std::string pythonCodec;
    };
    // The charset names vary in case and include aliases. Python spells some codecs differently,
    // so each case names both. The Python codecs with an explicit byte order write no byte order
    // mark, so none is expected from bytesFromString either.
    const std::vector<Case> cases = {
        { "课程表 abc", "GBK", "gbk" },
        { "課程表 abc", "Big5", "big5" },
        { "课程表 abc", "gb18030", "gb18030" },
        { "Grüße", "ISO-8859-1", "latin-1" },
        { "Grüße", "latin1", "latin-1" },
        { "Gr\xC3\xBC\xC3\x9F"
          "e 😀",
            "utf-16le", "utf-16-le" },
        { "Gr\xC3\xBC\xC3\x9F"
          "e 😀",
            "UTF-16BE", "utf-16-be" },
        { "カタカナ", "Shift_JIS", "shift_jis" },
        { "Привет", "windows-1251", "cp1251" },
        { "plain", "us-ascii", "ascii" },
    };
    std::string input;
    for (auto& c : cases)
        input += textToHex(c.text) + " " + c.pythonCodec + "\n";
    std::string out = test::python(R"PY(
import sys
for line in sys.stdin.read().split("\n")[:-1]:
    text, codec = line.split(" ")
    print(bytes.fromhex(text).decode().encode(codec).hex())
)PY",
        {}, input);
    std::istringstream lines(out);
    for (auto& c : cases) {
        SCOPED_TRACE(c.charset);
        std::string expected;
        lines >> expected;
        auto bytes = ns::bytesFromString(c.text, c.charset);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(textToHex(bytes->view()), expected);
        // The way back starts from Python's bytes, not from our own, so an error made alike in
        // both directions would still show.
        EXPECT_EQ(ns::stringFromBytes(textFromHex(expected), c.charset), c.text);
    }
}

TEST(StringEncoding, FailuresAnswerNothing)
{
    // Nothing is also the answer to an unknown or empty charset name, so a caller cannot tell that
    // from text that does not convert.
    EXPECT_EQ(ns::stringFromBytes("abc", "no-such-charset"), std::nullopt);
    EXPECT_EQ(ns::bytesFromString("abc", ""), std::nullopt);
    EXPECT_EQ(ns::stringFromBytes("\xFF\xFE", "utf-8"), std::nullopt);
    // In GBK this byte opens a two-byte character, and the second byte is absent.
    EXPECT_EQ(ns::stringFromBytes("\x81", "GBK"), std::nullopt);
    EXPECT_EQ(ns::stringFromBytes("\x80", "us-ascii"), std::nullopt);
    // Read in little-endian order the two bytes are D800, a high surrogate without its partner.
    // The length is explicit because the first byte is zero.
    EXPECT_EQ(ns::stringFromBytes(std::string("\x00\xD8", 2), "utf-16le"), std::nullopt);
    EXPECT_EQ(ns::bytesFromString("课", "ISO-8859-1"), std::nullopt);
    EXPECT_EQ(ns::bytesFromString("é", "us-ascii"), std::nullopt);
    // Here the input itself is ill-formed UTF-8. It is refused, not repaired with a replacement
    // character.
    EXPECT_EQ(ns::bytesFromString("\xC3", "utf-16le"), std::nullopt);
}

TEST(StringEncoding, NumbersAndIanaNames)
{
    EXPECT_EQ(ns::ianaCharsetName(ns::StringEncoding::UTF8), "utf-8");
    EXPECT_EQ(ns::ianaCharsetName(ns::StringEncoding::ISOLatin1), "iso-8859-1");
    // Names are matched without regard to case, and aliases lead to the same encoding, while
    // ianaCharsetName answers one lower-case form.
    EXPECT_EQ(ns::encodingForIanaCharsetName("UTF-8"), ns::StringEncoding::UTF8);
    EXPECT_EQ(ns::encodingForIanaCharsetName("utf8"), ns::StringEncoding::UTF8);
    EXPECT_EQ(ns::encodingForIanaCharsetName("Latin1"), ns::StringEncoding::ISOLatin1);
    EXPECT_EQ(ns::encodingForIanaCharsetName("GBK"), ns::StringEncoding::GBK);
    EXPECT_EQ(ns::encodingForIanaCharsetName("x-unheard-of"), std::nullopt);
    // The encoding value can stand in for the charset name. The single byte E9 becomes the two
    // UTF-8 bytes of "é".
    EXPECT_EQ(ns::stringFromBytes("caf\xE9", ns::StringEncoding::ISOLatin1), "café");
}

} // namespace
