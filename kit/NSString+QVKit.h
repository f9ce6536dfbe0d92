#pragma once

#include "ns/Value.h"

#include <optional>
#include <string>
#include <string_view>

// The kit's additions to strings: joining, the width counting and truncation of mixed Chinese and
// Latin text for the Weibo length limits, URL-parameter extraction, MD5 hex digests and CSV fields.

// The two strings joined by the separator; a missing one gives the other (possibly nothing).
std::optional<std::string> joinedStringWithString(
    const std::optional<std::string>& first, const std::optional<std::string>& second, std::string_view separator);

// (UTF-16 units + UTF-8 bytes) / 2, rounded down: ASCII weighs 1, a Chinese character 2.
size_t halfWidthCount(std::string_view);
// halfWidthCount in whole full-width units, rounded up.
size_t fullWidthCount(std::string_view);
// The longest prefix whose weight is at most `count`, each UTF-16 unit up to U+00FF weighing 1 and
// every other unit 2. A character outside the basic plane is kept or dropped whole.
std::string substringWithMaxHalfWidthCount(std::string_view, size_t count);
std::string substringWithMaxFullWidthCount(std::string_view, size_t count);

// The value after the first occurrence of `needle`, up to the next "&", with percent escapes
// replaced ("+" stays); nothing without the needle or with a malformed escape.
std::optional<std::string> stringFromURLNeedle(std::string_view, std::string_view needle);
// "a=1&b=2" as a dictionary of strings, unescaped as they stand; a later name wins.
ns::Dictionary URLParamsDictionary(std::string_view);

// MD5 of the UTF-8 bytes up to the first NUL, as 32 lower-case hex digits.
std::string qv_md5(std::string_view);

// The characters that make a CSV field need quoting: the newlines (U+000A..U+000D, U+0085, U+2028,
// U+2029), the double quote and the comma.
bool csvIllegalCharacterSetContains(char32_t);
std::string csvField(std::string_view);

// The text with "&", "<", ">", '"' and "'" written as HTML character references, so a user's text
// put into a mail body shows as typed and never becomes markup.
std::string qv_stringByEscapingHTML(std::string_view);
// A name made safe as a file name of its own: "/", "\", quotes, ":", the characters other file
// systems refuse ("*?<>|") and control characters (the C0 and C1 ranges, DEL, the line and
// paragraph separators) become "_"; leading dots and trailing dots and spaces go, so the name never
// names a folder, a hidden file or another line of a mail header; it is cut to 200 bytes on a
// character boundary. Invalid UTF-8 is replaced. Empty after that: `fallback`.
std::string qv_safeFileName(std::string_view, std::string_view fallback);
