#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Strings are UTF-8 std::string values. The platform counts, indexes and measures strings in UTF-16
// code units, so the helpers here answer lengths, characters and ranges in those units. Every helper
// accepts any bytes: an invalid UTF-8 sequence reads as U+FFFD (one per maximal ill-formed subpart,
// as Unicode recommends), never as undefined behaviour.

namespace ns {

// The platform's "not found" location (a 32-bit NSIntegerMax).
inline constexpr size_t NotFound = 0x7fffffff;

// A range of UTF-16 code units.
struct Range {
    size_t location { 0 };
    size_t length { 0 };

    constexpr size_t end() const { return location + length; }
    constexpr bool isNotFound() const { return location == NotFound; }
    constexpr bool operator==(const Range&) const = default;
};

inline constexpr Range NotFoundRange { NotFound, 0 };

// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

enum class ComparisonResult : int { Ascending = -1, Same = 0, Descending = 1 };

enum class CompareOptions : unsigned {
    None = 0,
    CaseInsensitive = 1,
    Literal = 2,
    Backwards = 4,
    Anchored = 8,
    // Runs of decimal digits compare by their numeric value: "7.10" sorts after "7.9".
    Numeric = 64,
};

constexpr CompareOptions operator|(CompareOptions a, CompareOptions b)
{
    return CompareOptions(unsigned(a) | unsigned(b));
}
constexpr bool hasOption(CompareOptions set, CompareOptions option) { return (unsigned(set) & unsigned(option)) != 0; }

// ---- UTF-8 and UTF-16 ----

bool isValidUtf8(std::string_view);
// The byte continues a UTF-8 sequence begun before it (10xxxxxx).
constexpr bool isUtf8ContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }
// The text with every ill-formed sequence replaced by U+FFFD.
std::string sanitizedUtf8(std::string_view);
// Decodes one code point at `offset`, advancing it; ill-formed input yields U+FFFD.
char32_t decodeUtf8(std::string_view, size_t& offset);
void appendUtf8(std::string&, char32_t);

size_t utf16Length(std::string_view);
std::u16string toUtf16(std::string_view);
// Lone surrogates become U+FFFD.
std::string fromUtf16(std::u16string_view);
// The UTF-16 code unit at `index` (characterAtIndex:); nothing past the end.
std::optional<char16_t> characterAtIndex(std::string_view, size_t index);
// The text of a range of UTF-16 units, clamped to the string. A range that splits a surrogate pair
// yields U+FFFD for the half it keeps.
std::string substringWithRange(std::string_view, Range);
std::string substringFromIndex(std::string_view, size_t index);
std::string substringToIndex(std::string_view, size_t index);
// The byte offset in the UTF-8 text where its last user-perceived character starts: the last
// extended grapheme cluster, so a flag, an emoji with its modifiers and joiners, or a letter with
// its combining marks counts as one (0 for an empty text).
size_t startOfLastCharacter(std::string_view);
// The byte offset in the UTF-8 text where UTF-16 index `index` starts (the end when past it; inside
// a surrogate pair, the start of that code point).
size_t utf8OffsetOfUtf16Index(std::string_view, size_t index);

// ---- Case, white space ----

// Locale-independent full case mapping, as the platform's uppercaseString/lowercaseString.
std::string uppercaseString(std::string_view);
std::string lowercaseString(std::string_view);
// The first character of each word in title case and the rest in lower case; words are separated
// by white space and newlines.
std::string capitalizedString(std::string_view);

// White space: the Unicode space separators (Zs) and tab.
bool isWhitespace(char32_t);
// U+000A..U+000D, U+0085, U+2028 and U+2029.
bool isNewline(char32_t);
std::string trimmingWhitespace(std::string_view);
std::string trimmingWhitespaceAndNewlines(std::string_view);

// ---- Search, replace, split, compare ----

// The UTF-16 range of the first (or, with Backwards, last) occurrence; NotFoundRange when there is
// none or `needle` is empty. CaseInsensitive uses simple case folding, so ranges stay exact.
Range rangeOfString(std::string_view haystack, std::string_view needle, CompareOptions = CompareOptions::None);
bool containsString(std::string_view haystack, std::string_view needle, CompareOptions = CompareOptions::None);
std::string stringByReplacingOccurrencesOfString(
    std::string_view, std::string_view target, std::string_view replacement, CompareOptions = CompareOptions::None);
// Splits at every occurrence of `separator`; empty pieces are kept ("a,,b" gives three). An empty
// separator yields the whole string.
std::vector<std::string> componentsSeparatedByString(std::string_view, std::string_view separator);
std::string componentsJoinedByString(const std::vector<std::string>&, std::string_view separator);
bool hasPrefix(std::string_view, std::string_view prefix);
bool hasSuffix(std::string_view, std::string_view suffix);
// Orders by UTF-16 code units, with the options' case folding and numeric runs.
ComparisonResult compare(std::string_view, std::string_view, CompareOptions = CompareOptions::None);
ComparisonResult caseInsensitiveCompare(std::string_view, std::string_view);
bool isEqualIgnoringCase(std::string_view, std::string_view);

// ---- Paths ("/" separated) ----

std::string lastPathComponent(std::string_view path);
std::string pathExtension(std::string_view path);
std::string stringByDeletingLastPathComponent(std::string_view path);
std::string stringByAppendingPathComponent(std::string_view path, std::string_view component);
std::string stringByDeletingPathExtension(std::string_view path);
std::string stringByAppendingPathExtension(std::string_view path, std::string_view extension);
std::vector<std::string> pathComponents(std::string_view path);

} // namespace ns
