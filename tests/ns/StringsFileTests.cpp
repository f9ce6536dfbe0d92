#include "ns/StringsFile.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

::testing::AssertionResult tableIs(const ns::ErrorOr<ns::Dictionary>& parsed, const ns::Dictionary& expected)
{
    if (parsed.isError())
        return ::testing::AssertionFailure() << "failed: " << parsed.error().localizedDescription();
    if (!(*parsed == expected))
        return ::testing::AssertionFailure()
            << "got " << ns::Value(*parsed).description() << "\nexpected " << ns::Value(expected).description();
    return ::testing::AssertionSuccess();
}

ns::Dictionary table(std::initializer_list<std::pair<std::string, std::string>> entries)
{
    ns::Dictionary out;
    for (const auto& [key, value] : entries)
        out.set(key, ns::Value(value));
    return out;
}

TEST(StringsFile, ParsesEntriesCommentsAndEscapes)
{
    struct Case {
        const char* what;
        std::string text;
        ns::Dictionary expected;
    };
    const Case cases[] = {
        { "plain entries", "\"Cancel\" = \"Abbrechen\";\n\"OK\" = \"OK\";\n",
            table({ { "Cancel", "Abbrechen" }, { "OK", "OK" } }) },
        { "comments of both kinds",
            "/* Title of the alert\n   over two lines */\n\"a\" = \"b\"; // trailing\n// whole line \"x\" = "
            "\"y\";\n\"c\"=\"d\";",
            table({ { "a", "b" }, { "c", "d" } }) },
        { "escapes", R"("k" = "line\nnext\ttab \"quoted\" back\\slash \'single\' \r \a\b\f\v";)",
            table({ { "k", "line\nnext\ttab \"quoted\" back\\slash 'single' \r \a\b\f\v" } }) },
        { "unicode escapes", R"("euro" = "\U20AC and \u00e9"; "clef" = "\UD834\UDD1E"; "lone" = "\UD834x";)",
            table({ { "euro", "\xE2\x82\xAC and \xC3\xA9" }, { "clef", "\xF0\x9D\x84\x9E" },
                { "lone", "\xEF\xBF\xBDx" } }) },
        { "octal escapes", R"("o" = "\101\102\0103";)", table({ { "o", std::string("AB\x08") + "3" } }) },
        { "an escaped line break", "\"k\" = \"one\\\ntwo\";", table({ { "k", "one\ntwo" } }) },
        { "a literal line break", "\"k\" = \"one\ntwo\";", table({ { "k", "one\ntwo" } }) },
        { "bare words", "Cancel = Abbrechen;\nversion = 1.0;\npath = /usr/local_bin;",
            table({ { "Cancel", "Abbrechen" }, { "version", "1.0" }, { "path", "/usr/local_bin" } }) },
        { "single quotes", "'it' = 'fine';", table({ { "it", "fine" } }) },
        { "the key-only shorthand",
            "\"Done\";\n\"Back\" = \"Zur\xC3\xBC"
            "ck\";",
            table({ { "Done", "Done" },
                { "Back",
                    "Zur\xC3\xBC"
                    "ck" } }) },
        { "the last of duplicate keys", "\"k\" = \"first\"; \"k\" = \"second\";", table({ { "k", "second" } }) },
        { "braces around the whole", "{ \"a\" = \"1\"; \"b\" = \"2\"; }", table({ { "a", "1" }, { "b", "2" } }) },
        { "an empty table", "  /* nothing */ \n", ns::Dictionary() },
        { "an empty value and Chinese text",
            "\"empty\" = \"\"; \"\xE5\x8F\x96\xE6\xB6\x88\" = \"\xE5\x8F\x96\xE6\xB6\x88\";",
            table({ { "empty", "" }, { "\xE5\x8F\x96\xE6\xB6\x88", "\xE5\x8F\x96\xE6\xB6\x88" } }) },
        { "a UTF-8 byte-order mark", "\xEF\xBB\xBF\"a\" = \"b\";", table({ { "a", "b" } }) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(tableIs(ns::parseStringsFile(ns::Data::fromString(c.text)), c.expected));
    }
}

TEST(StringsFile, RefusesMalformedTablesWithTheirLine)
{
    struct Case {
        const char* what;
        std::string text;
        int line;
    };
    const Case cases[] = {
        { "a missing semicolon", "\"a\" = \"b\";\n\"c\" = \"d\"\n\"e\" = \"f\";", 3 },
        { "the last semicolon missing", "\"a\" = \"b\"", 1 },
        { "a missing value", "\"a\" = ;", 1 },
        { "a missing equals sign", "\n\n\"a\" \"b\";", 3 },
        { "an unterminated string", "\"a\" = \"b;\n\n", 1 },
        { "an unterminated comment", "\"a\" = \"b\";\n/* never closed", 2 },
        { "junk", "\"a\" = \"b\"; @", 1 },
        { "an unclosed brace", "{ \"a\" = \"b\";", 1 },
        { "text after the brace", "{ \"a\" = \"b\"; } \"c\";", 1 },
        { "a string cut by the end", "\"a\" = \"b\\", 1 },
        { "invalid UTF-8", "\"a\" = \"\xC3\x28\";", 1 },
        { "an empty \\U", R"("a" = "\Uzz";)", 1 },
        { "two strings in a row", "'it''s' = 'fine';", 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto parsed = ns::parseStringsFile(ns::Data::fromString(c.text));
        ASSERT_TRUE(parsed.isError());
        EXPECT_EQ(parsed.error().domain(), ns::NSCocoaErrorDomain);
        EXPECT_EQ(parsed.error().code(), ns::NSPropertyListReadCorruptError);
        EXPECT_NE(parsed.error().localizedDescription().find("line " + std::to_string(c.line) + "."), std::string::npos)
            << parsed.error().localizedDescription();
    }
}

TEST(StringsFile, ReadsUTF16WithAByteOrderMark)
{
    const std::string text = "/* \xE6\xB3\xA8\xE9\x87\x8A */\n\"Cancel\" = \"\xE5\x8F\x96\xE6\xB6\x88\";\n\"clef\" = "
                             "\"\xF0\x9D\x84\x9E\";\n";
    for (const char* encoding : { "utf-16", "utf-16-le", "utf-16-be" }) {
        SCOPED_TRACE(encoding);
        // Python writes the file: "utf-16" with its native byte-order mark, the others with an
        // explicit one.
        std::string bytes = test::python(R"(
import sys
text = sys.stdin.read()
enc = sys.argv[1]
data = text.encode(enc)
if enc == 'utf-16-le': data = b'\xff\xfe' + data
if enc == 'utf-16-be': data = b'\xfe\xff' + data
sys.stdout.buffer.write(data)
)",
            { encoding }, text);
        EXPECT_TRUE(tableIs(ns::parseStringsFile(ns::Data::fromString(bytes)),
            table({ { "Cancel", "\xE5\x8F\x96\xE6\xB6\x88" }, { "clef", "\xF0\x9D\x84\x9E" } })));
    }
    // An odd number of bytes cannot be UTF-16.
    EXPECT_TRUE(ns::parseStringsFile(ns::Data::fromString(std::string("\xFF\xFE\"\0a", 5))).isError());
}

TEST(StringsFile, ReadsTablesWrittenAsPropertyLists)
{
    for (const char* format : { "FMT_XML", "FMT_BINARY" }) {
        SCOPED_TRACE(format);
        std::string bytes = test::python("import plistlib,sys; sys.stdout.buffer.write(plistlib.dumps({'Cancel': "
                                         "'\u53d6\u6d88', 'OK': 'OK'}, fmt=getattr(plistlib, sys.argv[1])))",
            { format });
        EXPECT_TRUE(tableIs(ns::parseStringsFile(ns::Data::fromString(bytes)),
            table({ { "Cancel", "\xE5\x8F\x96\xE6\xB6\x88" }, { "OK", "OK" } })));
        std::string notStrings = test::python("import plistlib,sys; sys.stdout.buffer.write(plistlib.dumps({'n': 1}, "
                                              "fmt=getattr(plistlib, sys.argv[1])))",
            { format });
        EXPECT_TRUE(ns::parseStringsFile(ns::Data::fromString(notStrings)).isError());
        std::string notADictionary = test::python(
            "import plistlib,sys; sys.stdout.buffer.write(plistlib.dumps(['a'], fmt=getattr(plistlib, sys.argv[1])))",
            { format });
        EXPECT_TRUE(ns::parseStringsFile(ns::Data::fromString(notADictionary)).isError());
    }
}

} // namespace
