/*
 * Checks ns::format in two ways: a table of single conversions is compared with what a Python
 * script prints for the same format and argument, and the later tests compare with literal
 * strings. For the table, typeCode and valueText turn an argument into text fields, runFormat
 * gives the same argument to ns::format with its concrete type, and both results meet as hex. The
 * script handles the whole table in one run, so its output lines must stay in step with the cases.
 * The literal tests take what the script does not model: objects, missing arguments, numbered
 * positions, star widths and mismatched types.
 */
#include "ns/Format.h"

#include "ns/Date.h"
#include "ns/String.h"
#include "ns/Value.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <variant>

namespace {

// Hex keeps tabs, newlines and non-ASCII bytes out of the tab-separated lines exchanged with the
// script. Empty input becomes "-", because a blank line in the script's output would be skipped by
// the stream read in the test and shift the later results by one. The script uses the same mark in
// both directions.
std::string toHex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The loop variable must be unsigned: where char is signed, a byte such as 0xE8 would be
    // negative and index before the table. As unsigned it splits into 14 and 8, giving "e8".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

using Argument = std::variant<int64_t, uint64_t, double, std::string>;

struct OracleCase {
    std::string format;
    Argument argument;
};

// The numbers follow the order of the alternatives in Argument, so reordering the variant means
// changing this switch too. The script picks its branch by this letter: "i" and "u" are both
// parsed as whole numbers, "d" as a hex float, and "s" as hex bytes.
std::string typeCode(const Argument& a)
{
    switch (a.index()) {
    case 0:
        return "i";
    case 1:
        return "u";
    case 2:
        return "d";
    default:
        return "s";
    }
}

std::string valueText(const Argument& a)
{
    if (auto* i = std::get_if<int64_t>(&a))
        return std::to_string(*i);
    if (auto* u = std::get_if<uint64_t>(&a))
        return std::to_string(*u);
    if (auto* d = std::get_if<double>(&a)) {
        char buffer[64];
        // Hex floating point writes the double exactly, so the script's float.fromhex gets the
        // very same bits. A decimal rendering could be rounded and change ties such as 2.25 at one
        // decimal. Infinity comes out as "inf", which fromhex also reads.
        std::snprintf(buffer, sizeof buffer, "%a", *d);
        return buffer;
    }
    return toHex(std::get<std::string>(a));
}

// Python's "%" operator is C's printf for these conversions. It ignores length modifiers, so the
// oracle first reads the argument at the modifier's width as C does, and it pads text by UTF-16
// units as the platform counts length.
const char* kPythonFormatter = R"PY(
import re, sys
for line in sys.stdin.read().split("\n")[:-1]:
    fmt, kind, text = line.split("\t")
    fmt = bytes.fromhex(fmt).decode()
    m = re.fullmatch(r"%([-+ #0]*)(\d*)(?:\.(\d+))?(hh|h|ll|l|q|z)?([a-zA-Z@])", fmt)
    flags, width, precision, length, conv = m.groups()
    if kind == "i" or kind == "u":
        v = int(text)
        bits = {"hh": 8, "h": 16, None: 32}.get(length, 64)
        v %= 1 << bits
        if conv in "di" and v >= 1 << (bits - 1):
            v -= 1 << bits
        if conv == "c":
            out = chr(v % 256)
            out = out.rjust(int(width or 0)) if "-" not in flags else out.ljust(int(width or 0))
        else:
            out = ("%" + flags + width + ("." + precision if precision is not None else "") + conv.replace("u", "d")) % v
    elif kind == "d":
        out = ("%" + flags + width + ("." + precision if precision is not None else "") + conv) % float.fromhex(text)
    else:
        s = bytes.fromhex(text).decode() if text != "-" else ""
        if precision is not None:
            units = s.encode("utf-16-le")[: 2 * int(precision)]
            s = units.decode("utf-16-le", "ignore")
        pad = max(0, int(width or 0) - len(s.encode("utf-16-le")) // 2)
        out = s + " " * pad if "-" in flags else " " * pad + s
    print(out.encode().hex() or "-")
)PY";

// Visiting hands ns::format the int64_t, uint64_t, double or string itself, not the variant, so
// the overload or conversion chosen is the one a direct caller would get.
std::string runFormat(const std::string& format, const Argument& a)
{
    return std::visit([&](const auto& v) { return ns::format(format, v); }, a);
}

TEST(Format, NumericAndTextConversionsMatchPython)
{
    const double pi = 3.14159265358979;
    // Integers wider than the conversion wrap as in C: 5000000000 under "%d" loses 4294967296 and
    // gives 705032704, 70000 under "%hd" gives 4464, and 200 under "%hhd" gives -56. Text widths
    // count UTF-16 units, so the emoji under "%5@" fills two and gets three spaces. With "%.1@"
    // the cut falls inside its surrogate pair, and the half left over is dropped, leaving nothing.
    std::vector<OracleCase> cases = {
        { "%d", int64_t(42) },
        { "%d", int64_t(-42) },
        { "%i", int64_t(7) },
        { "%5d", int64_t(42) },
        { "%-5d", int64_t(42) },
        { "%05d", int64_t(-42) },
        { "%+d", int64_t(42) },
        { "% d", int64_t(42) },
        { "%.3d", int64_t(7) },
        { "%06d", int64_t(123) },
        { "%d", int64_t(5000000000) },
        { "%ld", int64_t(5000000000) },
        { "%lld", int64_t(std::numeric_limits<int64_t>::min()) },
        { "%qd", int64_t(-9) },
        { "%zd", int64_t(-9) },
        { "%hd", int64_t(70000) },
        { "%hhd", int64_t(200) },
        { "%u", uint64_t(4294967295u) },
        { "%u", int64_t(-1) },
        { "%lu", uint64_t(18446744073709551615ull) },
        { "%llu", uint64_t(1234567890123ull) },
        { "%x", int64_t(255) },
        { "%X", int64_t(255) },
        { "%02X", int64_t(10) },
        { "%02X", int64_t(171) },
        { "%2.2x", int64_t(5) },
        { "%4.4x", int64_t(0xbeef) },
        { "%#x", int64_t(255) },
        { "%#08X", int64_t(0xabc) },
        { "%x", int64_t(-1) },
        { "%llx", int64_t(-1) },
        { "%o", int64_t(8) },
        { "%c", int64_t(65) },
        { "%3c", int64_t(97) },
        { "%c", int64_t(233) },
        { "%f", pi },
        { "%.1f", 2.25 },
        { "%.1f", 2.35 },
        { "%.0f", 2.5 },
        { "%.0f", 1405000000.6 },
        { "%0.0f", 3.5 },
        { "%10.3f", -pi },
        { "%-10.2f", pi },
        { "%+.2f", pi },
        { "%lf", 0.1 },
        { "%F", 1e20 },
        { "%e", 123456.789 },
        { "%.2E", 0.000123 },
        { "%g", 100000.0 },
        { "%g", 1000000.0 },
        { "%g", 0.0001 },
        { "%G", 1e-10 },
        { "%.17g", 0.1 },
        { "%#g", 1.0 },
        { "%f", std::numeric_limits<double>::infinity() },
        { "%f", -std::numeric_limits<double>::infinity() },
        { "%d", int64_t(0) },
        { "%s", std::string("plain") },
        { "%@", std::string("课程表") },
        { "%8@", std::string("课程") },
        { "%-8s|", std::string("Grüße") },
        { "%.2@", std::string("课程表") },
        { "%5@", std::string("😀") },
        { "%.1@", std::string("😀x") },
        { "%@", std::string("") },
    };
    // The oracle's pattern takes one conversion; a trailing literal is checked separately.
    for (auto& c : cases) {
        // With the bar left on, re.fullmatch would find no match and the script would stop at
        // m.groups(), losing the results of this case and those after it.
        if (c.format.back() == '|')
            c.format.pop_back();
    }
    // Each case is one line of format, type letter and value. The closing newline matters, since
    // the script drops the last piece of its split.
    std::string input;
    for (auto& c : cases)
        input += toHex(c.format) + "\t" + typeCode(c.argument) + "\t" + valueText(c.argument) + "\n";
    std::string out = test::python(kPythonFormatter, {}, input);
    std::istringstream lines(out);
    for (auto& c : cases) {
        SCOPED_TRACE(c.format + " with " + valueText(c.argument));
        std::string expected;
        // One token is taken per case, in table order. If the output ends early, expected stays
        // empty; toHex never returns an empty string, so the comparison fails rather than passing
        // by chance.
        lines >> expected;
        EXPECT_EQ(toHex(runFormat(c.format, c.argument)), expected) << runFormat(c.format, c.argument);
    }
}

class Described : public ns::Object {
public:
    std::string description() const override { return "<Course: Physics>"; }
};

// An object prints as its description() whether passed by shared_ptr or by reference. An empty
// pointer, nullptr, an empty optional, a null C string and a missing argument all print "(null)".
TEST(Format, ObjectsAndMissingObjects)
{
    auto course = std::make_shared<Described>();
    std::shared_ptr<Described> none;
    std::optional<std::string> noName;
    EXPECT_EQ(ns::format("%@", course), "<Course: Physics>");
    EXPECT_EQ(ns::format("%@", *course), "<Course: Physics>");
    EXPECT_EQ(ns::format("[%@]", none), "[(null)]");
    EXPECT_EQ(ns::format("[%@]", nullptr), "[(null)]");
    EXPECT_EQ(ns::format("[%@]", noName), "[(null)]");
    EXPECT_EQ(ns::format("[%s]", static_cast<const char*>(nullptr)), "[(null)]");
    EXPECT_EQ(ns::format("%@ and %@", "one"), "one and (null)");
    EXPECT_EQ(ns::format("%@", ns::Value(12)), "12");
    EXPECT_EQ(ns::format("%@", ns::Value("text")), "text");
    EXPECT_EQ(ns::format("%@", ns::Value()), "(null)");
    // The expected text comes from description() itself, so this ties "%@" to that method without
    // fixing the layout of an array.
    EXPECT_EQ(ns::format("%@", ns::Value::array({ 1, "a" })), ns::Value::array({ 1, "a" }).description());
    EXPECT_EQ(ns::format("%@", ns::Date(0)), "2001-01-01 00:00:00 +0000");
    EXPECT_EQ(ns::format("%d items", ns::Value(3)), "3 items");
    // 2.25 is exact in binary and lies halfway between 2.2 and 2.3; the tie goes to the even
    // digit.
    EXPECT_EQ(ns::format("%.1f", ns::Value(2.25)), "2.2");
    EXPECT_EQ(ns::format("%@", 2.5), "2.5");
    EXPECT_EQ(ns::format("%@", 7), "7");
    EXPECT_EQ(ns::format("%@", true), "1");
}

// Positions count from 1 and may repeat, skip or reverse arguments.
TEST(Format, PositionalArgumentsAsTranslationsReorderThem)
{
    EXPECT_EQ(ns::format("%2$@ %1$@", "world", "hello"), "hello world");
    EXPECT_EQ(ns::format("%1$d/%1$d", 5), "5/5");
    EXPECT_EQ(ns::format("%3$d-%1$d-%2$d", 1, 2, 3), "3-1-2");
    EXPECT_EQ(ns::format("%2$.1f%%", "unused", 12.34), "12.3%");
    // The width comes from argument 2 and the value from argument 1: 7 in a field of 4 gives three
    // spaces and the digit. The bar makes the padding visible.
    EXPECT_EQ(ns::format("%1$*2$d|", 7, 4), "   7|");
    EXPECT_EQ(ns::format("%4$@", 1, 2, 3), "(null)");
}

TEST(Format, StarWidthAndPrecision)
{
    EXPECT_EQ(ns::format("%*d|", 5, 42), "   42|");
    // A negative star width means left alignment in a field of its absolute size, here 42 and
    // three spaces.
    EXPECT_EQ(ns::format("%*d|", -5, 42), "42   |");
    EXPECT_EQ(ns::format("%.*f", 2, 3.14159), "3.14");
    // Width is taken first, then precision, then the text. Precision cuts "abcdef" to "abc", and
    // the width of 6 then adds three spaces in front.
    EXPECT_EQ(ns::format("%*.*s|", 6, 3, "abcdef"), "   abc|");
    // A negative star precision counts as not given, so "%f" falls back to six decimals.
    EXPECT_EQ(ns::format("%.*f", -1, 0.5), "0.500000");
}

// A translation with the wrong conversion, or too few arguments, must still give sensible text.
TEST(Format, MismatchesAndMissingArgumentsStaySafe)
{
    struct Case {
        std::string result;
        std::string expected;
    };
    // Doubles under an integer conversion lose their fraction toward zero, NaN gives 0, and 1e300
    // stops at the largest int64_t. An unknown "%k" is copied and uses up no argument, so the "%d"
    // after it still gets 4. "%n" prints nothing. The two huge sizes are checked by length alone:
    // width and precision must be bounded, or a format string could demand an enormous result.
    // 0x110000 is one past the last Unicode code point and becomes the replacement character.
    const Case cases[] = {
        { ns::format("%d weeks", "3"), "3 weeks" },
        { ns::format("%d", 2.9), "2" },
        { ns::format("%d", -2.9), "-2" },
        { ns::format("%d", std::nan("")), "0" },
        { ns::format("%lld", 1e300), "9223372036854775807" },
        { ns::format("%f", 3), "3.000000" },
        { ns::format("%.1f", 7u), "7.0" },
        { ns::format("%s", 42), "42" },
        { ns::format("%@", 1.0), "1" },
        { ns::format("%d and %d", 1), "1 and 0" },
        { ns::format("%f", nullptr), "0.000000" },
        { ns::format("%c", "x"), "x" },
        { ns::format("100%"), "100%" },
        { ns::format("50%%"), "50%" },
        { ns::format("%5"), "%5" },
        { ns::format("%k and %d", 4), "%k and 4" },
        { ns::format("a%nb", 1), "ab" },
        { ns::format("%999999999999d", 1).size() <= 4096 ? "capped" : "huge", "capped" },
        { ns::format("%.99999999f", 1.0).size() <= 4200 ? "capped" : "huge", "capped" },
        { ns::format("%s", std::string("bad\xFF")), "bad\xEF\xBF\xBD" },
        { ns::format("%C", 0x8BFE), "课" },
        { ns::format("%lc", 0x1F600), "😀" },
        { ns::format("%C", 0x110000), "\xEF\xBF\xBD" },
        { ns::format("%p", nullptr), "0x0" },
        { ns::format("%4$d", 1), "0" },
        { ns::format("%0$d", 1), "%0$d" },
    };
    for (auto& c : cases)
        EXPECT_EQ(c.result, c.expected);
}

// Conversions mixed with literal text take their arguments from left to right. A null argument
// still uses up its place, so the text after "(null)" comes from the next one.
TEST(Format, UsesFormatsTheSystemUses)
{
    EXPECT_EQ(ns::format("%@-OS7", "NavBar"), "NavBar-OS7");
    EXPECT_EQ(ns::format("Button_foot%d", 3), "Button_foot3");
    EXPECT_EQ(ns::format("%02X:%02X:%02X", 0, 0x1b, 255), "00:1B:FF");
    EXPECT_EQ(ns::format("\n%@ %@ - %@", "Maths", "8:00", "9:40"), "\nMaths 8:00 - 9:40");
    EXPECT_EQ(ns::format("%@%@", nullptr, "com.quorvel.veltrane"), "(null)com.quorvel.veltrane");
    EXPECT_EQ(ns::format("%@.ivlbak", "Timetable"), "Timetable.ivlbak");
    EXPECT_EQ(ns::format("%.0f", 1386000000.4), "1386000000");
}

} // namespace
