/*
 * Works on text stored as UTF-8 while counting positions in UTF-16 units, and adds case mapping,
 * searching, comparing and path handling. Nearly all of the text code rests on decodeUtf8, which
 * turns malformed bytes into U+FFFD and always moves forward, so its callers can loop until the
 * offset reaches the end. Searches decode both strings to code points, match those, and translate
 * the result back to UTF-16 ranges or byte offsets. Case mapping and character boundaries come
 * from ICU. The path functions first bring slashes into one standard form and then work on plain
 * bytes.
 */
#include "ns/String.h"

#include <unicode/locid.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

namespace ns {

namespace {

    constexpr char32_t kReplacement = 0xFFFD;

    bool isContinuation(unsigned char c) { return isUtf8ContinuationByte(char(c)); }

    // Code points with the UTF-16 index each one starts at; what the case-insensitive search walks.
    struct CodePoints {
        std::vector<char32_t> points;
        std::vector<size_t> utf16Starts;
        size_t utf16Length { 0 };
    };

    // Simple folding maps one code point to exactly one, so points and utf16Starts stay in step;
    // the price is that "ß" does not match "ss". Widths are taken from the unfolded code point, so
    // positions refer to the original text.
    CodePoints decodeAll(std::string_view s, bool fold)
    {
        CodePoints out;
        out.points.reserve(s.size());
        out.utf16Starts.reserve(s.size());
        size_t offset = 0;
        while (offset < s.size()) {
            char32_t c = decodeUtf8(s, offset);
            out.utf16Starts.push_back(out.utf16Length);
            out.utf16Length += c >= 0x10000 ? 2 : 1;
            out.points.push_back(fold ? char32_t(u_foldCase(UChar32(c), U_FOLD_CASE_DEFAULT)) : c);
        }
        return out;
    }

    // When the text is already valid the result is empty and `changed` is false, which spares a
    // copy; the caller must then go on using its own input.
    std::string sanitizedIfNeeded(std::string_view s, bool& changed)
    {
        changed = !isValidUtf8(s);
        return changed ? sanitizedUtf8(s) : std::string();
    }

    icu::UnicodeString toIcu(std::string_view s)
    {
        return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
    }

    std::string fromIcu(const icu::UnicodeString& s)
    {
        std::string out;
        s.toUTF8String(out);
        return out;
    }

    // Strips matching code points from both ends. The text is made valid first, because the
    // backward walk finds the start of a code point by skipping continuation bytes, which works
    // only on well-formed input.
    template <typename Predicate> std::string trimming(std::string_view s, Predicate isTrimmed)
    {
        std::string clean = isValidUtf8(s) ? std::string(s) : sanitizedUtf8(s);
        std::string_view v = clean;
        size_t begin = 0;
        while (begin < v.size()) {
            size_t next = begin;
            if (!isTrimmed(decodeUtf8(v, next)))
                break;
            begin = next;
        }
        size_t end = v.size();
        // For "a" followed by U+2003 (bytes E2 80 83), end is 4; start steps back from 3 to 1, the
        // code point there is trimmed, and end becomes 1. If everything was trimmed from the
        // front, begin equals end and the loop does not run.
        while (end > begin) {
            size_t start = end - 1;
            while (start > begin && isContinuation(static_cast<unsigned char>(v[start])))
                --start;
            size_t probe = start;
            if (!isTrimmed(decodeUtf8(v, probe)))
                break;
            end = start;
        }
        return std::string(v.substr(begin, end - begin));
    }

} // namespace

// ---- UTF-8 and UTF-16 ----

char32_t decodeUtf8(std::string_view s, size_t& offset)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(offset);
    if (lead < 0x80) {
        ++offset;
        return lead;
    }
    int needed;
    char32_t value;
    // Bounds for the next byte. Some lead bytes narrow them for the second byte only: E0 and F0 to
    // shut out overlong forms, ED to shut out surrogates, F4 to shut out values above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        value = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        // Stray continuation bytes, C0, C1 and everything from F5 up cannot start a sequence; each
        // one is consumed alone.
        ++offset;
        return kReplacement;
    }
    size_t i = offset + 1;
    for (int k = 0; k < needed; ++k, ++i) {
        // Text that stops in the middle of a sequence gives a single U+FFFD for all the bytes of
        // the cut sequence.
        if (i >= s.size()) {
            offset = i;
            return kReplacement;
        }
        unsigned char c = byte(i);
        if (c < low || c > high) {
            // The maximal ill-formed subpart ends before the offending byte, which starts afresh.
            offset = i;
            return kReplacement;
        }
        // From the third byte on, the full continuation range applies again.
        low = 0x80;
        high = 0xBF;
        value = (value << 6) | (c & 0x3F);
    }
    offset = i;
    return value;
}

// Surrogates and values above U+10FFFF have no UTF-8 form and are written as U+FFFD, so whatever
// is appended here is well-formed.
void appendUtf8(std::string& out, char32_t c)
{
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = kReplacement;
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// decodeUtf8 reports malformed input as U+FFFD, but that character may also be present in its own
// right, so each U+FFFD has to be told apart by its bytes.
bool isValidUtf8(std::string_view s)
{
    size_t offset = 0;
    while (offset < s.size()) {
        if (static_cast<unsigned char>(s[offset]) < 0x80) {
            ++offset;
            continue;
        }
        size_t start = offset;
        char32_t c = decodeUtf8(s, offset);
        if (c == kReplacement && offset - start != 3)
            return false;
        // The length alone does not settle it: a four-byte sequence cut after F0 90 80 also
        // consumes three bytes, so the bytes themselves are compared.
        if (c == kReplacement && s.substr(start, 3) != "\xEF\xBF\xBD")
            return false;
    }
    return true;
}

std::string sanitizedUtf8(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    size_t offset = 0;
    while (offset < s.size())
        appendUtf8(out, decodeUtf8(s, offset));
    return out;
}

// Counts two units for code points from U+10000 up and one for the others. Each malformed stretch
// counts as one, the same as the U+FFFD that toUtf16 writes for it.
size_t utf16Length(std::string_view s)
{
    size_t length = 0;
    size_t offset = 0;
    while (offset < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[offset]);
        if (c < 0x80) {
            ++offset;
            ++length;
            continue;
        }
        length += decodeUtf8(s, offset) >= 0x10000 ? 2 : 1;
    }
    return length;
}

std::u16string toUtf16(std::string_view s)
{
    std::u16string out;
    out.reserve(s.size());
    size_t offset = 0;
    while (offset < s.size()) {
        char32_t c = decodeUtf8(s, offset);
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600 here; its upper ten bits, 0x3D, give D83D and its lower ten,
            // 0x200, give DE00.
            c -= 0x10000;
            out += char16_t(0xD800 + (c >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        } else {
            out += char16_t(c);
        }
    }
    return out;
}

std::string fromUtf16(std::u16string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // A high surrogate is joined only with a low one right after it. An unpaired half falls
        // through to appendUtf8, which writes U+FFFD.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        appendUtf8(out, c);
    }
    return out;
}

// Walks from the start, so the cost grows with the index, and a loop over all indexes takes
// quadratic time. Inside a surrogate pair it returns the half asked for; past the end it returns
// nothing.
std::optional<char16_t> characterAtIndex(std::string_view s, size_t index)
{
    size_t position = 0;
    size_t offset = 0;
    while (offset < s.size()) {
        char32_t c = decodeUtf8(s, offset);
        if (c >= 0x10000) {
            if (index == position)
                return char16_t(0xD800 + ((c - 0x10000) >> 10));
            if (index == position + 1)
                return char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
            position += 2;
        } else {
            if (index == position)
                return char16_t(c);
            ++position;
        }
    }
    return std::nullopt;
}

// The range counts UTF-16 units and may reach past the end, in which case the result is just
// shorter. Malformed bytes come out as U+FFFD, so the result is well-formed.
std::string substringWithRange(std::string_view s, Range range)
{
    size_t begin = range.location;
    // Saturates instead of wrapping, so a huge length means "to the end".
    size_t end = range.length > size_t(-1) - begin ? size_t(-1) : begin + range.length;
    std::string out;
    size_t position = 0;
    size_t offset = 0;
    while (offset < s.size() && position < end) {
        size_t start = offset;
        char32_t c = decodeUtf8(s, offset);
        size_t units = c >= 0x10000 ? 2 : 1;
        if (position >= begin && position + units <= end) {
            if (c == kReplacement)
                appendUtf8(out, c);
            else
                out.append(s.substr(start, offset - start));
        } else if (std::max(position, begin) < std::min(position + units, end)) {
            // One half of a surrogate pair.
            appendUtf8(out, kReplacement);
        }
        position += units;
    }
    return out;
}

std::string substringFromIndex(std::string_view s, size_t index)
{
    // This is the greatest length that still fits on top of `index` without overflowing.
    return substringWithRange(s, { index, size_t(-1) - index });
}

std::string substringToIndex(std::string_view s, size_t index) { return substringWithRange(s, { 0, index }); }

// An index inside a surrogate pair gives the byte where the whole code point starts, so the answer
// never splits a sequence. An index at or past the end gives the byte length.
size_t utf8OffsetOfUtf16Index(std::string_view s, size_t index)
{
    size_t position = 0;
    size_t offset = 0;
    while (offset < s.size()) {
        size_t start = offset;
        char32_t c = decodeUtf8(s, offset);
        size_t units = c >= 0x10000 ? 2 : 1;
        if (position + units > index)
            return start;
        position += units;
    }
    return s.size();
}

// A character here is what a reader sees as one, possibly several code points: for "e" followed by
// U+0301 the answer is 0, while the fallback without break rules would give 1.
size_t startOfLastCharacter(std::string_view s)
{
    if (s.empty())
        return 0;
    // ICU walks the UTF-8 text in place, its native indices being byte offsets; going back from the
    // end reads only the last cluster, however long the text is.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> text(
        utext_openUTF8(nullptr, s.data(), int64_t(s.size()), &status), &utext_close);
    // ICU calls do nothing when handed a status that already reports failure, so one check after
    // both opens is enough. The iterator is declared after the text it walks and is therefore
    // closed before it.
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(
        ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status), &ubrk_close);
    if (U_SUCCESS(status))
        ubrk_setUText(breaks.get(), text.get(), &status);
    if (U_FAILURE(status)) {
        // Without the break rules a code point is the best there is.
        size_t start = s.size() - 1;
        while (start > 0 && isContinuation(static_cast<unsigned char>(s[start])))
            --start;
        return start;
    }
    ubrk_last(breaks.get());
    int32_t start = ubrk_previous(breaks.get());
    // When no boundary precedes the end, the character is taken to start at the beginning of the
    // text.
    return start == UBRK_DONE ? 0 : size_t(start);
}

// ---- Case, white space ----

std::string uppercaseString(std::string_view s) { return fromIcu(toIcu(s).toUpper(icu::Locale::getRoot())); }

// The quick path leaves out ICU and its two conversions. One byte outside ASCII anywhere sends the
// entire string through ICU, where the result may differ in length from the input.
std::string lowercaseString(std::string_view s)
{
    // Plain ASCII (nearly every key, header and identifier) maps byte for byte, as the root locale
    // maps it.
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(s);
        for (auto& c : out) {
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        }
        return out;
    }
    return fromIcu(toIcu(s).toLower(icu::Locale::getRoot()));
}

// Words are separated by white space and newlines only, so "hELLO wORLD" becomes "Hello World" but
// "well-KNOWN" becomes "Well-known". The separators are copied unchanged.
std::string capitalizedString(std::string_view s)
{
    std::string clean = isValidUtf8(s) ? std::string(s) : sanitizedUtf8(s);
    std::string out;
    out.reserve(clean.size());
    size_t offset = 0;
    while (offset < clean.size()) {
        size_t start = offset;
        char32_t c = decodeUtf8(clean, offset);
        if (isWhitespace(c) || isNewline(c)) {
            out.append(clean, start, offset - start);
            continue;
        }
        size_t wordEnd = offset;
        while (wordEnd < clean.size()) {
            size_t next = wordEnd;
            char32_t d = decodeUtf8(clean, next);
            if (isWhitespace(d) || isNewline(d))
                break;
            wordEnd = next;
        }
        // Title case differs from upper case for a few letters: U+01C6 becomes U+01C5 here, not
        // U+01C4.
        appendUtf8(out, char32_t(u_totitle(UChar32(c))));
        out += lowercaseString(std::string_view(clean).substr(offset, wordEnd - offset));
        offset = wordEnd;
    }
    return out;
}

// Newlines are not included; callers that want both also ask isNewline. Beyond ASCII this takes in
// the space separators, such as U+00A0 and U+3000.
bool isWhitespace(char32_t c)
{
    return c == '\t' || c == ' ' || (c > 0x7F && u_charType(UChar32(c)) == U_SPACE_SEPARATOR);
}

bool isNewline(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

std::string trimmingWhitespace(std::string_view s)
{
    return trimming(s, [](char32_t c) { return isWhitespace(c); });
}

std::string trimmingWhitespaceAndNewlines(std::string_view s)
{
    return trimming(s, [](char32_t c) { return isWhitespace(c) || isNewline(c); });
}

// ---- Search, replace, split, compare ----

namespace {

    // Finds `needle` in `haystack` over (possibly folded) code points; answers code-point indexes.
    std::optional<std::pair<size_t, size_t>> findCodePoints(
        const CodePoints& haystack, const CodePoints& needle, CompareOptions options, size_t from = 0)
    {
        size_t n = haystack.points.size();
        size_t m = needle.points.size();
        // An empty needle is never found, which also keeps the replacing loop from matching
        // forever at one place. Ruling out m > n keeps n - m + 1 below from wrapping.
        if (m == 0 || m > n)
            return std::nullopt;
        bool backwards = hasOption(options, CompareOptions::Backwards);
        bool anchored = hasOption(options, CompareOptions::Anchored);
        auto matchesAt = [&](size_t i) {
            return std::equal(needle.points.begin(), needle.points.end(), haystack.points.begin() + ptrdiff_t(i));
        };
        if (backwards) {
            // The test comes before the decrement, so the first position tried is n - m and the
            // loop ends at `from` without wrapping below zero. Anchored gives up after that first
            // position, so the match has to end the text.
            for (size_t i = n - m + 1; i-- > from;) {
                if (matchesAt(i))
                    return std::pair { i, i + m };
                if (anchored)
                    break;
            }
            return std::nullopt;
        }
        for (size_t i = from; i + m <= n; ++i) {
            if (matchesAt(i))
                return std::pair { i, i + m };
            if (anchored)
                break;
        }
        return std::nullopt;
    }

    Range utf16RangeOf(const CodePoints& text, std::pair<size_t, size_t> match)
    {
        size_t begin = text.utf16Starts[match.first];
        // A match that reaches the end has no following code point whose start could serve, so the
        // total length is used.
        size_t end = match.second < text.points.size() ? text.utf16Starts[match.second] : text.utf16Length;
        return { begin, end - begin };
    }

} // namespace

// Answers in UTF-16 units. Searching U+1F600 followed by "Hi" for "hi" without regard to case
// matches code points 1 to 3, whose starts are 2 and the total 4, so the range is {2, 2}.
Range rangeOfString(std::string_view haystack, std::string_view needle, CompareOptions options)
{
    if (needle.empty() || haystack.empty())
        return NotFoundRange;
    bool fold = hasOption(options, CompareOptions::CaseInsensitive);
    CodePoints h = decodeAll(haystack, fold);
    CodePoints n = decodeAll(needle, fold);
    auto match = findCodePoints(h, n, options);
    if (!match)
        return NotFoundRange;
    return utf16RangeOf(h, *match);
}

bool containsString(std::string_view haystack, std::string_view needle, CompareOptions options)
{
    // In valid UTF-8 no sequence can begin in the middle of another, so a plain byte search finds
    // the same matches as decoding. Malformed text must take the slow way, where bad bytes count
    // as U+FFFD.
    if (options == CompareOptions::None && isValidUtf8(haystack) && isValidUtf8(needle))
        return !needle.empty() && haystack.find(needle) != std::string_view::npos;
    return !rangeOfString(haystack, needle, options).isNotFound();
}

// Matches are taken from left to right without overlapping, and inserted text is not searched
// again: replacing "aa" by "b" in "aaa" gives "ba".
std::string stringByReplacingOccurrencesOfString(
    std::string_view s, std::string_view target, std::string_view replacement, CompareOptions options)
{
    bool changed;
    std::string cleanStorage = sanitizedIfNeeded(s, changed);
    // Points either into cleanStorage or into the caller's text; both outlive every use below.
    std::string_view text = changed ? std::string_view(cleanStorage) : s;
    if (target.empty())
        return std::string(text);
    bool fold = hasOption(options, CompareOptions::CaseInsensitive);
    if (!fold && isValidUtf8(target)) {
        std::string out;
        size_t pos = 0;
        while (true) {
            size_t found = text.find(target, pos);
            if (found == std::string_view::npos)
                break;
            out.append(text.substr(pos, found - pos));
            out.append(replacement);
            pos = found + target.size();
        }
        out.append(text.substr(pos));
        return out;
    }
    // Reached when case is ignored or the target is malformed. A malformed target decodes to
    // U+FFFD and so matches the U+FFFD that cleaning put into the text.
    CodePoints h = decodeAll(text, fold);
    CodePoints n = decodeAll(target, fold);
    // Byte offsets of each code point, to copy unmatched stretches as they are.
    std::vector<size_t> byteStarts;
    byteStarts.reserve(h.points.size() + 1);
    for (size_t offset = 0; offset < text.size();) {
        byteStarts.push_back(offset);
        decodeUtf8(text, offset);
    }
    // One extra entry for the position after the last code point, so that byteStarts[from] is
    // valid even when a match ends the text.
    byteStarts.push_back(text.size());
    std::string out;
    size_t from = 0;
    // Backwards is taken out because `from` only moves forward; starting with the last match would
    // carry it past all the earlier ones.
    while (auto match
        = findCodePoints(h, n, CompareOptions(unsigned(options) & ~unsigned(CompareOptions::Backwards)), from)) {
        out.append(text.substr(byteStarts[from], byteStarts[match->first] - byteStarts[from]));
        out.append(replacement);
        from = match->second;
        if (hasOption(options, CompareOptions::Anchored))
            break;
    }
    out.append(text.substr(byteStarts[from]));
    return out;
}

// Gives one piece more than there are separators, empty ones included: "a,,b" gives "a", "" and
// "b". Empty text gives one empty piece, and an empty separator gives the text whole.
std::vector<std::string> componentsSeparatedByString(std::string_view s, std::string_view separator)
{
    std::vector<std::string> out;
    if (separator.empty()) {
        out.emplace_back(s);
        return out;
    }
    size_t pos = 0;
    while (true) {
        size_t found = s.find(separator, pos);
        if (found == std::string_view::npos)
            break;
        out.emplace_back(s.substr(pos, found - pos));
        pos = found + separator.size();
    }
    out.emplace_back(s.substr(pos));
    return out;
}

std::string componentsJoinedByString(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out.append(separator);
        out.append(parts[i]);
    }
    return out;
}

// An empty prefix counts as no prefix, unlike with starts_with; hasSuffix treats an empty suffix
// the same way.
bool hasPrefix(std::string_view s, std::string_view prefix) { return !prefix.empty() && s.starts_with(prefix); }

bool hasSuffix(std::string_view s, std::string_view suffix) { return !suffix.empty() && s.ends_with(suffix); }

// Orders by UTF-16 units, not by code points: U+1F600 starts with D83D and so sorts before U+FF5E.
// When one string is the beginning of the other, the shorter comes first.
ComparisonResult compare(std::string_view a, std::string_view b, CompareOptions options)
{
    bool fold = hasOption(options, CompareOptions::CaseInsensitive);
    bool numeric = hasOption(options, CompareOptions::Numeric);
    std::u16string x = toUtf16(a);
    std::u16string y = toUtf16(b);
    auto unit = [fold](char16_t c) -> char16_t {
        // Half of a pair cannot be folded by itself, so letters beyond U+FFFF are compared with
        // their case intact.
        if (!fold || (c >= 0xD800 && c <= 0xDFFF))
            return c;
        return char16_t(u_foldCase(c, U_FOLD_CASE_DEFAULT));
    };
    auto isDigit = [](char16_t c) { return c >= '0' && c <= '9'; };
    size_t i = 0, j = 0;
    while (i < x.size() && j < y.size()) {
        // Runs of digits are compared as whole numbers without being converted, so their length
        // cannot overflow: "file10" comes after "file9" because two digits outnumber one.
        if (numeric && isDigit(x[i]) && isDigit(y[j])) {
            size_t iEnd = i, jEnd = j;
            while (iEnd < x.size() && isDigit(x[iEnd]))
                ++iEnd;
            while (jEnd < y.size() && isDigit(y[jEnd]))
                ++jEnd;
            size_t iStart = i, jStart = j;
            // Leading zeros are skipped, but the last digit stays, so "000" still counts as "0".
            // "007" and "7" therefore compare as Same although the strings differ.
            while (iStart + 1 < iEnd && x[iStart] == '0')
                ++iStart;
            while (jStart + 1 < jEnd && y[jStart] == '0')
                ++jStart;
            size_t iDigits = iEnd - iStart, jDigits = jEnd - jStart;
            if (iDigits != jDigits)
                return iDigits < jDigits ? ComparisonResult::Ascending : ComparisonResult::Descending;
            for (size_t k = 0; k < iDigits; ++k) {
                if (x[iStart + k] != y[jStart + k])
                    return x[iStart + k] < y[jStart + k] ? ComparisonResult::Ascending : ComparisonResult::Descending;
            }
            i = iEnd;
            j = jEnd;
            continue;
        }
        char16_t c = unit(x[i]), d = unit(y[j]);
        if (c != d)
            return c < d ? ComparisonResult::Ascending : ComparisonResult::Descending;
        ++i;
        ++j;
    }
    if (i < x.size())
        return ComparisonResult::Descending;
    if (j < y.size())
        return ComparisonResult::Ascending;
    return ComparisonResult::Same;
}

ComparisonResult caseInsensitiveCompare(std::string_view a, std::string_view b)
{
    return compare(a, b, CompareOptions::CaseInsensitive);
}

bool isEqualIgnoringCase(std::string_view a, std::string_view b)
{
    return compare(a, b, CompareOptions::CaseInsensitive) == ComparisonResult::Same;
}

// ---- Paths ----

namespace {

    // The path without trailing slashes ("/" stays "/") and with runs of slashes made single.
    std::string standardizedSlashes(std::string_view path)
    {
        std::string out;
        out.reserve(path.size());
        for (char c : path) {
            if (c == '/' && !out.empty() && out.back() == '/')
                continue;
            out += c;
        }
        while (out.size() > 1 && out.back() == '/')
            out.pop_back();
        return out;
    }

    // The byte offset where the extension's dot is, in a path already standardized; npos when the last
    // component has no extension (a leading dot marks a hidden file, not an extension).
    size_t extensionDot(std::string_view path)
    {
        // The dot has to lie past the first character of the last component and before the end. In
        // "/a.b/c" the component starts at 5 and the dot is at 2, so there is no extension;
        // ".profile" and "name." have none either.
        size_t slash = path.rfind('/');
        size_t componentStart = slash == std::string_view::npos ? 0 : slash + 1;
        size_t dot = path.rfind('.');
        if (dot == std::string_view::npos || dot <= componentStart || dot + 1 == path.size())
            return std::string_view::npos;
        return dot;
    }

} // namespace

// Trailing slashes do not count: "/a/b/" gives "b". The root gives "/" and an empty path gives an
// empty string.
std::string lastPathComponent(std::string_view path)
{
    std::string p = standardizedSlashes(path);
    if (p == "/")
        return p;
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string pathExtension(std::string_view path)
{
    std::string p = standardizedSlashes(path);
    size_t dot = extensionDot(p);
    return dot == std::string::npos ? std::string() : p.substr(dot + 1);
}

// "/a/b" gives "/a", "/a" gives "/", and a single relative name gives an empty string. The root is
// its own parent.
std::string stringByDeletingLastPathComponent(std::string_view path)
{
    std::string p = standardizedSlashes(path);
    if (p == "/")
        return p;
    size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return {};
    if (slash == 0)
        return "/";
    return p.substr(0, slash);
}

std::string stringByAppendingPathComponent(std::string_view path, std::string_view component)
{
    std::string joined(path);
    // No slash is put in front when the path is empty, which would turn a relative component into
    // an absolute path. Doubled slashes, as from "/a" and "/b", are merged afterwards.
    if (!joined.empty() && !component.empty())
        joined += '/';
    joined.append(component);
    return joined.empty() ? joined : standardizedSlashes(joined);
}

// Removes only the last extension: "/a/b.tar.gz" gives "/a/b.tar".
std::string stringByDeletingPathExtension(std::string_view path)
{
    std::string p = standardizedSlashes(path);
    size_t dot = extensionDot(p);
    return dot == std::string::npos ? p : p.substr(0, dot);
}

std::string stringByAppendingPathExtension(std::string_view path, std::string_view extension)
{
    std::string p = standardizedSlashes(path);
    // An empty path and the root have no name to extend, so they come back without the extension.
    // Elsewhere trailing slashes are already gone, and "/a/b/" with "txt" gives "/a/b.txt".
    if (p.empty() || p == "/")
        return p;
    p += '.';
    p.append(extension);
    return p;
}

// A leading and a trailing slash each become a component of their own, while runs of slashes
// inside leave nothing: "/a//b/" gives "/", "a", "b" and "/".
std::vector<std::string> pathComponents(std::string_view path)
{
    std::vector<std::string> out;
    if (path.empty())
        return out;
    if (path.front() == '/')
        out.emplace_back("/");
    for (auto& part : componentsSeparatedByString(path, "/")) {
        if (!part.empty())
            out.push_back(std::move(part));
    }
    // The size test keeps the single slash of the root, already added above, from being listed
    // twice.
    if (path.size() > 1 && path.back() == '/')
        out.emplace_back("/");
    return out;
}

} // namespace ns
