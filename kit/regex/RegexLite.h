#pragma once

#include "ns/Error.h"
#include "ns/Exception.h"
#include "ns/String.h"
#include "ns/Value.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The kit's regular expressions over ICU's uregex. Subjects are UTF-8 strings; every range, length
// and position counts UTF-16 units, as ICU and the platform do. Compiled expressions live in one
// process-wide cache (kit/regex/RXEngine.h), keyed by the expression text and the options word.
//
// Results follow one pattern: programming errors (a range beyond the subject, a capture the
// expression does not have, bad enumeration options) raise ns::Exception; an expression that does not
// compile leaves an error in `error` (domain "RXICURegexErrorDomain") and yields the value for no
// result (nothing, NO, NotFoundRange or -1); an ICU failure during matching (its time limit, its
// backtracking stack) raises "RXICURegexException".

// The options word is handed to uregex_open unchanged: its bits are ICU's URegexpFlag bits.
using RXRegexOptions = uint32_t;
enum : RXRegexOptions {
    RXRegexNoOptions = 0,
    RXRegexCaseless = 2,
    RXRegexComments = 4,
    RXRegexMultiline = 8,
    RXRegexIgnoreMetacharacters = 16,
    RXRegexDotAll = 32,
    RXRegexUnicodeWordBoundaries = 256,
};

using RXRegexEnumerationOptions = uint32_t;
enum : RXRegexEnumerationOptions {
    RXRegexEnumerationNoOptions = 0,
    // The block receives no strings (a null pointer), only the ranges.
    RXRegexEnumerationNoCapturedStrings = 0x200,
    // Replacement only: the block hands its string over. Strings are values here, so this changes
    // nothing but is still validated.
    RXRegexEnumerationReleaseReplacement = 0x400,
    // The same string objects are reused at every step instead of new ones per step.
    RXRegexEnumerationSharedCapturedStrings = 0x800,
};

// A range length that stands for "to the end of the subject", from location 0.
inline constexpr size_t NSUIntegerMax = 4294967295u;
inline constexpr ns::Range RXWholeRange { 0, NSUIntegerMax };

inline constexpr const char* RXICURegexErrorDomain = "RXICURegexErrorDomain";
inline constexpr const char* RXICURegexException = "RXICURegexException";

inline constexpr const char* RXICURegexRegexErrorKey = "RXICURegexRegex";
inline constexpr const char* RXICURegexRegexOptionsErrorKey = "RXICURegexRegexOptions";
inline constexpr const char* RXICURegexErrorCodeErrorKey = "RXICURegexErrorCode";
inline constexpr const char* RXICURegexErrorNameErrorKey = "RXICURegexErrorName";
inline constexpr const char* RXICURegexSubjectStringErrorKey = "RXICURegexSubjectString";
// An array of two numbers: location and length.
inline constexpr const char* RXICURegexSubjectRangeErrorKey = "RXICURegexSubjectRange";
inline constexpr const char* RXICURegexReplacementStringErrorKey = "RXICURegexReplacementString";
inline constexpr const char* RXICURegexReplacedStringErrorKey = "RXICURegexReplacedString";
inline constexpr const char* RXICURegexReplacedCountErrorKey = "RXICURegexReplacedCount";
inline constexpr const char* RXICURegexEnumerationOptionsErrorKey = "RXICURegexEnumerationOptions";
inline constexpr const char* RXICURegexLineErrorKey = "RXICURegexLine";
inline constexpr const char* RXICURegexOffsetErrorKey = "RXICURegexOffset";
inline constexpr const char* RXICURegexPreContextErrorKey = "RXICURegexPreContext";
inline constexpr const char* RXICURegexPostContextErrorKey = "RXICURegexPostContext";
inline constexpr const char* NSLocalizedFailureReasonErrorKey = "NSLocalizedFailureReason";

// A key of a capture dictionary and the group it names.
using RXKeyAndCapture = std::pair<std::string, int>;

// ---- Expressions ----

// The number of capture groups, or -1 when the expression does not compile.
int captureCountForRegex(std::string_view regex, RXRegexOptions = RXRegexNoOptions, ns::Error* error = nullptr);
bool isRegexValid(std::string_view regex, RXRegexOptions = RXRegexNoOptions, ns::Error* error = nullptr);

// ---- Matching ----

bool isMatchedByRegex(std::string_view subject, std::string_view regex, RXRegexOptions = RXRegexNoOptions,
    ns::Range range = RXWholeRange, ns::Error* error = nullptr);
// The first match, or group `capture` of it; NotFoundRange when nothing matches or the group took
// no part.
ns::Range rangeOfRegex(std::string_view subject, std::string_view regex, RXRegexOptions = RXRegexNoOptions,
    ns::Range range = RXWholeRange, int capture = 0, ns::Error* error = nullptr);
std::optional<std::string> stringByMatching(std::string_view subject, std::string_view regex,
    RXRegexOptions = RXRegexNoOptions, ns::Range range = RXWholeRange, int capture = 0, ns::Error* error = nullptr);

// The pieces of the range between matches, each followed by the groups of the match that ends it;
// empty pieces after the last non-empty one are dropped.
std::optional<std::vector<std::string>> componentsSeparatedByRegex(std::string_view subject, std::string_view regex,
    RXRegexOptions = RXRegexNoOptions, ns::Range range = RXWholeRange, ns::Error* error = nullptr);
// The text of every match, or of group `capture` of every match ("" for a group that took no part).
std::optional<std::vector<std::string>> componentsMatchedByRegex(std::string_view subject, std::string_view regex,
    RXRegexOptions = RXRegexNoOptions, ns::Range range = RXWholeRange, int capture = 0, ns::Error* error = nullptr);
// The first match and its groups.
std::optional<std::vector<std::string>> captureComponentsMatchedByRegex(std::string_view subject,
    std::string_view regex, RXRegexOptions = RXRegexNoOptions, ns::Range range = RXWholeRange,
    ns::Error* error = nullptr);
// Every match with its groups, one row per match.
std::optional<std::vector<std::vector<std::string>>> arrayOfCaptureComponentsMatchedByRegex(std::string_view subject,
    std::string_view regex, RXRegexOptions = RXRegexNoOptions, ns::Range range = RXWholeRange,
    ns::Error* error = nullptr);
// The groups of the first match under the caller's keys; a key whose group took no part is left out.
std::optional<ns::Dictionary> dictionaryByMatchingRegex(std::string_view subject, std::string_view regex,
    const std::vector<RXKeyAndCapture>& keysAndCaptures, RXRegexOptions = RXRegexNoOptions,
    ns::Range range = RXWholeRange, ns::Error* error = nullptr);
std::optional<std::vector<ns::Dictionary>> arrayOfDictionariesByMatchingRegex(std::string_view subject,
    std::string_view regex, const std::vector<RXKeyAndCapture>& keysAndCaptures, RXRegexOptions = RXRegexNoOptions,
    ns::Range range = RXWholeRange, ns::Error* error = nullptr);

// ---- Replacing ($n in the replacement is group n, \ escapes) ----

// The range's text with every match replaced (only the range's text, not the whole subject).
std::optional<std::string> stringByReplacingOccurrencesOfRegex(std::string_view subject, std::string_view regex,
    std::string_view replacement, RXRegexOptions = RXRegexNoOptions, ns::Range range = RXWholeRange,
    ns::Error* error = nullptr);
// Replaces in `subject` itself; the number of replacements, -1 when the expression does not compile
// or the replacement fails (the subject is then unchanged).
int replaceOccurrencesOfRegex(std::string& subject, std::string_view regex, std::string_view replacement,
    RXRegexOptions = RXRegexNoOptions, ns::Range range = RXWholeRange, ns::Error* error = nullptr);

// ---- Block enumeration ----

// `count` items: item 0 is the match (or the piece), item i group i. `strings` is null under
// RXRegexEnumerationNoCapturedStrings. Ranges are in subject coordinates. Setting *stop ends the
// enumeration after this call.
using RXEnumerationBlock
    = std::function<void(size_t count, const std::string* strings, const ns::Range* ranges, volatile bool* stop)>;
// As above; answers the string that replaces the match, or nothing to delete it.
using RXReplacementBlock = std::function<std::optional<std::string>(
    size_t count, const std::string* strings, const ns::Range* ranges, volatile bool* stop)>;

// The blocks run without the cache's lock, over a private copy of the expression and a snapshot of
// the subject: they may use this library themselves, and changes to the subject made meanwhile are
// not seen. YES when the enumeration ran to its end or to a stop.
bool enumerateStringsMatchedByRegex(std::string_view subject, std::string_view regex, const RXEnumerationBlock&,
    RXRegexOptions = RXRegexNoOptions, ns::Range range = RXWholeRange, ns::Error* error = nullptr,
    RXRegexEnumerationOptions = RXRegexEnumerationNoOptions);
bool enumerateStringsSeparatedByRegex(std::string_view subject, std::string_view regex, const RXEnumerationBlock&,
    RXRegexOptions = RXRegexNoOptions, ns::Range range = RXWholeRange, ns::Error* error = nullptr,
    RXRegexEnumerationOptions = RXRegexEnumerationNoOptions);
// The range's text with every match replaced by what the block answers; nothing on failure.
std::optional<std::string> stringByReplacingOccurrencesOfRegexUsingBlock(std::string_view subject,
    std::string_view regex, const RXReplacementBlock&, RXRegexOptions = RXRegexNoOptions,
    ns::Range range = RXWholeRange, ns::Error* error = nullptr,
    RXRegexEnumerationOptions = RXRegexEnumerationNoOptions);
// The number of replacements, -1 on failure (the subject is then unchanged).
int replaceOccurrencesOfRegexUsingBlock(std::string& subject, std::string_view regex, const RXReplacementBlock&,
    RXRegexOptions = RXRegexNoOptions, ns::Range range = RXWholeRange, ns::Error* error = nullptr,
    RXRegexEnumerationOptions = RXRegexEnumerationNoOptions);

// ---- Cache ----

// Forgets every binding and conversion of this subject.
void flushCachedRegexData(std::string_view subject);
// Empties the whole cache; the next operation compiles again.
void clearStringCache();
// The platform's memory-warning flush: runs at once when no operation holds the cache, and otherwise
// asks to be called again 0.1 s later (answers false).
bool lowMemoryWarning();
