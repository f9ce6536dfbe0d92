/*
 * Runs regex operations on strings: matching, captures, splitting and replacing. A public function
 * describes its call in an OpRequest, directly or through run(), performRegexOp fills an OpResult,
 * and the function picks its part of that; the capture count and validity calls only look up the
 * regex. The engine's lock covers binding, searching and copying the texts out, because the cached
 * regex is shared. Exceptions found meanwhile are deferred until the lock is released. Ranges
 * count UTF-16 units while the strings are UTF-8, so writing a result back needs a conversion.
 */
#include "kit/regex/RegexLite.h"

#include "kit/regex/RXEngine.h"
#include "ns/Format.h"

#include <climits>

using namespace rx;

namespace {

constexpr const char* kStringClass = "NSString";
constexpr const char* kMutableStringClass = "NSMutableString";

// The views and pointers are borrowed, so what they refer to must outlive the performRegexOp call.
struct OpRequest {
    const char* receiverClass { kStringClass };
    const char* selector { nullptr };
    int op { 0 };
    std::string_view regex;
    RXRegexOptions options { 0 };
    int capture { 0 };
    std::string_view subject;
    ns::Range range {};
    std::string_view replacement;
    ns::Error* error { nullptr };
    const std::vector<RXKeyAndCapture>* keys { nullptr };
};

// `produced` separates an operation that ran and found nothing from one that gave no result; the
// empty containers alone cannot tell. Which container is filled depends on the operation.
struct OpResult {
    bool produced { false };
    std::vector<std::string> strings;
    std::vector<std::vector<std::string>> rows;
    std::vector<ns::Dictionary> dictionaries;
    std::optional<std::string> replaced;
    ns::Range range { ns::NotFoundRange };
    int replacedCount { -1 };
    // The searched range, with a length of NSUIntegerMax read as the subject's length.
    ns::Range searchedRange {};
};

// `needed` is the full length of the replaced text, counted on even when the buffer is too small;
// `written` is 0 in that case, so a partial text is not taken for a result.
struct ReplaceLoop {
    size_t written { 0 };
    int count { 0 };
    int64_t needed { 0 };
};

// Makes one pass over the bound range, writing the unmatched text and the replacements into
// `output`. If that is too small, the pass still runs to the end and leaves
// U_BUFFER_OVERFLOW_ERROR in `status`, so the caller can size a second pass from `needed`.
ReplaceLoop icuReplaceLoop(
    CachedRegex& entry, const std::u16string& replacement, std::u16string& output, UErrorCode& status)
{
    ReplaceLoop loop;
    // The loop drives ICU directly, so ranges remembered from an earlier search would no longer
    // describe where the regex stands.
    entry.lastMatchRange = entry.lastFindRange = ns::NotFoundRange;
    uregex_reset(entry.icuRegex, 0, &status);
    // On an empty range the start index 0 may be reported as out of bounds. That is no failure
    // here: the empty text can still match.
    if (status == U_INDEX_OUTOFBOUNDS_ERROR && entry.setToRange.length == 0)
        status = U_ZERO_ERROR;
    if (U_FAILURE(status))
        return loop;
    // ICU moves `dest` forward and lowers `capacity` with each append, so successive calls
    // continue where the last one stopped.
    UChar* dest = reinterpret_cast<UChar*>(output.data());
    int32_t capacity = int32_t(output.size());
    bool overflow = false;
    const UChar* units = reinterpret_cast<const UChar*>(replacement.data());
    while (uregex_findNext(entry.icuRegex, &status) && U_SUCCESS(status)) {
        ++loop.count;
        loop.needed
            += uregex_appendReplacement(entry.icuRegex, units, int32_t(replacement.size()), &dest, &capacity, &status);
        // ICU functions return at once when they are entered with a failure status. Clearing the
        // overflow lets the remaining matches be found and their lengths added to `needed`.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            overflow = true;
            status = U_ZERO_ERROR;
        }
        if (U_FAILURE(status))
            return loop;
    }
    if (U_FAILURE(status))
        return loop;
    loop.needed += uregex_appendTail(entry.icuRegex, &dest, &capacity, &status);
    // The not-terminated warning means that the text filled the buffer exactly, with no room for
    // the closing zero. It is treated as an overflow as well, and the second pass has spare units
    // for it.
    if (status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING) {
        overflow = true;
        status = U_ZERO_ERROR;
    }
    // The overflow was cleared along the way; it is put back once the count is complete, unless a
    // real error has taken its place.
    if (overflow && U_SUCCESS(status))
        status = U_BUFFER_OVERFLOW_ERROR;
    loop.written = overflow ? 0 : size_t(loop.needed);
    return loop;
}

// The range's text with every match replaced; nothing on failure. `count` is -1 on failure.
std::optional<std::string> replaceInRange(CachedRegex& entry, std::string_view subject, size_t length,
    std::string_view replacementText, bool mutating, int& count, Deferred& deferred, UErrorCode& status)
{
    // Set first, so that each early return below reports a failure.
    count = -1;
    std::u16string replacement = ns::toUtf16(replacementText);
    size_t n = replacement.size();
    // The sum is taken in 64 bits so that it cannot wrap. A replacement of 1,000,000,000 units for
    // a subject of 400,000,000 gives 2,000,000,000 + 200,000,000, which is over the limit and is
    // refused before anything is allocated.
    if (n > 2147483646u || 2 * uint64_t(n) + length / 2 >= 2147483647u) {
        deferred.defer(ns::Exception(ns::NSRangeException, "Replacement string length exceeds INT_MAX."));
        return std::nullopt;
    }
    // A first guess that often spares the second pass: a subject of 100 units and a replacement of
    // 10 get 100 + 50 + 20 + 16 = 186 units.
    std::u16string output(length + length / 2 + 2 * n + 16, u'\0');
    ReplaceLoop loop = icuReplaceLoop(entry, replacement, output, status);
    if (loop.needed >= int64_t(INT_MAX) - 4) {
        deferred.defer(ns::Exception(ns::NSInternalInconsistencyException, "Replaced string length exceeds INT_MAX."));
        return std::nullopt;
    }
    // The first pass has counted the exact length, so one more is enough: with 500 units needed
    // the buffer becomes 508. The pass starts again from the first match, as the first output was
    // incomplete.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        output.assign(size_t(loop.needed) + 8, u'\0');
        loop = icuReplaceLoop(entry, replacement, output, status);
    }
    if (U_FAILURE(status) || deferred)
        return std::nullopt;

    std::optional<std::string> result;
    // Failures have returned by now, so nothing written means that the result is empty text. With
    // no match and the whole subject searched, the text is unchanged: a mutable receiver gets
    // nothing, as there is nothing to write back, and others get a copy of the subject without a
    // conversion from UTF-16.
    if (loop.written == 0)
        result = std::string();
    else if (loop.count == 0 && loop.written == length)
        result = mutating ? std::nullopt : std::optional<std::string>(std::string(subject));
    else
        result = ns::fromUtf16(std::u16string_view(output.data(), loop.written));
    // The caller is about to overwrite this string, so the engine must not go on treating it as
    // the text this regex is bound to.
    if (mutating && loop.count > 0)
        Engine::shared().forgetSubject(entry, SubjectKey::of(subject));
    count = loop.count;
    return result;
}

// The ranges arrive as one flat list. With OpGroupFlag they are cut into one row per match, the
// whole match first and its groups after it: with two groups the width is 3, and six ranges give
// the rows 0 to 2 and 3 to 5.
void buildArrays(const CachedRegex& entry, int op, const FindAll& find, OpResult& out)
{
    std::vector<std::string> strings;
    strings.reserve(find.ranges.size());
    for (auto& range : find.ranges)
        strings.push_back(textOfRange(entry, range));
    if (op & OpGroupFlag) {
        size_t width = size_t(entry.captureCount) + 1;
        for (size_t i = 0; i + width <= strings.size(); i += width)
            out.rows.emplace_back(std::make_move_iterator(strings.begin() + ptrdiff_t(i)),
                std::make_move_iterator(strings.begin() + ptrdiff_t(i + width)));
    } else {
        out.strings = std::move(strings);
    }
}

// Makes one dictionary per match. The capture numbers index the row unchecked, so performRegexOp
// must have compared them with captureCount before. With two groups, capture 2 of the second match
// is ranges[3 + 2].
void buildDictionaries(
    const CachedRegex& entry, const FindAll& find, const std::vector<RXKeyAndCapture>& keys, OpResult& out)
{
    size_t width = size_t(entry.captureCount) + 1;
    for (size_t row = 0; row + width <= find.ranges.size(); row += width) {
        ns::Dictionary dictionary;
        for (auto& [key, capture] : keys) {
            ns::Range range = find.ranges[row + size_t(capture)];
            // A group that took no part in the match leaves its key out, which keeps it apart from
            // a group that matched empty text.
            if (range.location != ns::NotFound)
                dictionary.set(key, textOfRange(entry, range));
        }
        out.dictionaries.push_back(std::move(dictionary));
    }
}

// Runs one operation of the string interface; raises what a caller must see as an exception.
void performRegexOp(const OpRequest& request, OpResult& out)
{
    if (request.error)
        *request.error = ns::Error();
    // The low four bits name the operation and the flags lie above them, so a replacement with
    // OpMutableFlag still reaches the OpReplace case.
    int shape = request.op & 15;
    if ((shape == OpCaptureDictionary || shape == OpCaptureDictionaries) && !request.keys)
        throw ns::Exception(ns::NSInvalidArgumentException,
            methodPrefixedReason(request.receiverClass, request.selector, "The keys argument is NULL."));

    auto& engine = Engine::shared();
    Deferred deferred;
    UErrorCode status = U_ZERO_ERROR;
    {
        // The entry and the scratch list belong to the engine and may be reused by the next
        // caller, so everything taken from them must be copied into `out` before this block ends.
        std::lock_guard lock(engine.lock());
        size_t length = 0;
        ns::Range range = request.range;
        CachedRegex* entry = engine.bindSubject(
            request.regex, request.options, request.subject, length, range, request.error, deferred, status);
        out.searchedRange = range;
        // The location is tested first, so the subtraction cannot wrap, as adding location and
        // length could. In a subject of 12 units, location 5 with length 10 fails because 10 is
        // more than 7.
        if (range.location > length || range.length > length - range.location) {
            deferred.defer(ns::Exception(ns::NSRangeException, "Range or index out of bounds."));
        } else if (length >= kMaxLength) {
            deferred.defer(ns::Exception(ns::NSRangeException, "String length exceeds INT_MAX."));
        } else if (entry && (shape == OpRange || shape == OpMatchedStrings)
            && (request.capture < 0 || request.capture > entry->captureCount)) {
            deferred.defer(ns::Exception(ns::NSInvalidArgumentException, "The capture argument is not valid."));
        } else if (entry && request.keys) {
            size_t count = request.keys->size();
            // Stops at the first bad capture, so the message names that one; its position is
            // counted from 1.
            for (size_t i = 0; i < count && !deferred; ++i) {
                auto& [key, capture] = (*request.keys)[i];
                if (capture < 0 || capture > entry->captureCount)
                    deferred.defer(ns::Exception(ns::NSInvalidArgumentException,
                        ns::format("The capture argument %d (capture %lu of %lu) for key '%s' is not valid.", capture,
                            (unsigned long)(i + 1), (unsigned long)count, key)));
            }
        }

        if (entry && !deferred && U_SUCCESS(status)) {
            switch (shape) {
            case OpRange: {
                ns::Range search = range;
                // Without a match `out.range` keeps its not-found value, and `produced` is still
                // set: finding nothing is an answer, not an error.
                if (searchStep(*entry, search, false, status)) {
                    out.range
                        = request.capture == 0 ? entry->lastMatchRange : groupRange(*entry, request.capture, status);
                }
                out.produced = true;
                break;
            }
            case OpReplace: {
                bool mutating = request.op & OpMutableFlag;
                out.replaced = replaceInRange(*entry, request.subject, length, request.replacement, mutating,
                    out.replacedCount, deferred, status);
                // A mutating replacement without a match may hand back no text, yet it succeeded;
                // its count of 0 shows that.
                out.produced = out.replaced.has_value() || (mutating && out.replacedCount == 0);
                break;
            }
            case OpSplit:
            case OpMatchedStrings:
            case OpCaptureArrays:
            case OpFirstCaptures:
            case OpCaptureDictionary:
            case OpCaptureDictionaries: {
                FindAll& find = engine.findScratch();
                find.fullRange = find.pendingRange = range;
                // The operations that want only the first match stop there instead of searching
                // the rest of the subject.
                find.matchLimit = (shape == OpFirstCaptures || shape == OpCaptureDictionary) ? 1 : SIZE_MAX;
                find.captureIndex = request.capture;
                if (findRanges(*entry, request.op, find, status)) {
                    if (shape == OpCaptureDictionary || shape == OpCaptureDictionaries)
                        buildDictionaries(*entry, find, *request.keys, out);
                    else
                        buildArrays(*entry, request.op, find, out);
                    out.produced = true;
                }
                break;
            }
            default:
                deferred.defer(ns::Exception(ns::NSInternalInconsistencyException, "Unknown regexOp code."));
            }
        }
    }
    // An exception that is already deferred says more precisely what was wrong, so it is kept in
    // favour of the ICU status.
    if (U_FAILURE(status) && !deferred)
        deferred.defer(exceptionForICUStatus(request.regex, request.options, status));
    raiseDeferred(request.receiverClass, request.selector, deferred);

    // ICU's warnings are negative and its errors positive. Errors were deferred as exceptions
    // above, so this reports a warning that came with no result.
    if (status < U_ZERO_ERROR && !out.produced && request.error) {
        ErrorRecord record;
        record.flags = ErrorRecord::HasRange;
        record.regex = request.regex;
        record.options = request.options;
        record.status = status;
        record.subject = request.subject;
        record.range = out.searchedRange;
        if (shape == OpReplace) {
            record.flags |= ErrorRecord::HasReplacedCount;
            record.replacedCount = out.replacedCount;
            record.replacement = request.replacement;
        }
        record.extra.emplace_back(ns::NSLocalizedDescriptionKey, "The ICU library returned an unexpected error.");
        *request.error = ns::Error(RXICURegexErrorDomain, status, errorUserInfo(record));
    }
}

// Gives -1 when the regex cannot be looked up. The count is copied while the lock is held, because
// the entry belongs to the engine.
int captureCountOf(std::string_view regex, RXRegexOptions options, ns::Error* error)
{
    if (error)
        *error = ns::Error();
    auto& engine = Engine::shared();
    Deferred deferred;
    int count = -1;
    {
        std::lock_guard lock(engine.lock());
        if (CachedRegex* entry = engine.lookupCompiledRegex(regex, options, error, deferred))
            count = entry->captureCount;
    }
    raiseDeferred(kStringClass, "captureCountForRegex:options:error:", deferred, MethodKind::Class);
    return count;
}

// Packs the arguments of the operations that have no replacement text; the replacing functions
// fill their own request.
OpResult run(const char* selector, int op, std::string_view subject, std::string_view regex, RXRegexOptions options,
    ns::Range range, int capture, ns::Error* error, const std::vector<RXKeyAndCapture>* keys = nullptr)
{
    OpRequest request;
    request.selector = selector;
    request.op = op;
    request.regex = regex;
    request.options = options;
    request.capture = capture;
    request.subject = subject;
    request.range = range;
    request.error = error;
    request.keys = keys;
    OpResult result;
    performRegexOp(request, result);
    return result;
}

} // namespace

int captureCountForRegex(std::string_view regex, RXRegexOptions options, ns::Error* error)
{
    return captureCountOf(regex, options, error);
}

// A valid regex without groups has the count 0, so only a negative count means invalid.
bool isRegexValid(std::string_view regex, RXRegexOptions options, ns::Error* error)
{
    return captureCountOf(regex, options, error) >= 0;
}

bool isMatchedByRegex(
    std::string_view subject, std::string_view regex, RXRegexOptions options, ns::Range range, ns::Error* error)
{
    auto result = run("isMatchedByRegex:options:inRange:error:", OpRange, subject, regex, options, range, 0, error);
    return result.range.location != ns::NotFound;
}

ns::Range rangeOfRegex(std::string_view subject, std::string_view regex, RXRegexOptions options, ns::Range range,
    int capture, ns::Error* error)
{
    return run("rangeOfRegex:options:inRange:capture:error:", OpRange, subject, regex, options, range, capture, error)
        .range;
}

std::optional<std::string> stringByMatching(std::string_view subject, std::string_view regex, RXRegexOptions options,
    ns::Range range, int capture, ns::Error* error)
{
    auto found = run(
        "stringByMatching:options:inRange:capture:error:", OpRange, subject, regex, options, range, capture, error)
                     .range;
    // The location decides, not the length: an empty match is a match and gives empty text, not
    // nothing.
    if (found.location == ns::NotFound)
        return std::nullopt;
    return ns::substringWithRange(subject, found);
}

std::optional<std::vector<std::string>> componentsSeparatedByRegex(
    std::string_view subject, std::string_view regex, RXRegexOptions options, ns::Range range, ns::Error* error)
{
    auto result
        = run("componentsSeparatedByRegex:options:range:error:", OpSplit, subject, regex, options, range, 0, error);
    // An empty list is a valid answer; nothing is returned only when the operation gave no result.
    if (!result.produced)
        return std::nullopt;
    return std::move(result.strings);
}

std::optional<std::vector<std::string>> componentsMatchedByRegex(std::string_view subject, std::string_view regex,
    RXRegexOptions options, ns::Range range, int capture, ns::Error* error)
{
    auto result = run("componentsMatchedByRegex:options:range:capture:error:", OpMatchedStrings, subject, regex,
        options, range, capture, error);
    if (!result.produced)
        return std::nullopt;
    return std::move(result.strings);
}

// Covers the first match alone: its whole text, then its groups in order. Without OpGroupFlag the
// strings stay in one flat list.
std::optional<std::vector<std::string>> captureComponentsMatchedByRegex(
    std::string_view subject, std::string_view regex, RXRegexOptions options, ns::Range range, ns::Error* error)
{
    auto result = run("captureComponentsMatchedByRegex:options:range:error:", OpFirstCaptures, subject, regex, options,
        range, 0, error);
    if (!result.produced)
        return std::nullopt;
    return std::move(result.strings);
}

std::optional<std::vector<std::vector<std::string>>> arrayOfCaptureComponentsMatchedByRegex(
    std::string_view subject, std::string_view regex, RXRegexOptions options, ns::Range range, ns::Error* error)
{
    auto result = run("arrayOfCaptureComponentsMatchedByRegex:options:range:error:", OpCaptureArrays | OpGroupFlag,
        subject, regex, options, range, 0, error);
    if (!result.produced)
        return std::nullopt;
    return std::move(result.rows);
}

std::optional<ns::Dictionary> dictionaryByMatchingRegex(std::string_view subject, std::string_view regex,
    const std::vector<RXKeyAndCapture>& keysAndCaptures, RXRegexOptions options, ns::Range range, ns::Error* error)
{
    auto result = run("dictionaryByMatchingRegex:options:range:error:withKeys:forCaptures:count:", OpCaptureDictionary,
        subject, regex, options, range, 0, error, &keysAndCaptures);
    if (!result.produced)
        return std::nullopt;
    // No match gives an empty dictionary, so a caller can tell it from an operation without a
    // result.
    return result.dictionaries.empty() ? ns::Dictionary() : std::move(result.dictionaries.front());
}

std::optional<std::vector<ns::Dictionary>> arrayOfDictionariesByMatchingRegex(std::string_view subject,
    std::string_view regex, const std::vector<RXKeyAndCapture>& keysAndCaptures, RXRegexOptions options,
    ns::Range range, ns::Error* error)
{
    auto result = run("arrayOfDictionariesByMatchingRegex:options:range:error:withKeys:forCaptures:count:",
        OpCaptureDictionaries, subject, regex, options, range, 0, error, &keysAndCaptures);
    if (!result.produced)
        return std::nullopt;
    return std::move(result.dictionaries);
}

std::optional<std::string> stringByReplacingOccurrencesOfRegex(std::string_view subject, std::string_view regex,
    std::string_view replacement, RXRegexOptions options, ns::Range range, ns::Error* error)
{
    OpRequest request;
    request.selector = "stringByReplacingOccurrencesOfRegex:withString:options:range:error:";
    request.op = OpReplace;
    request.regex = regex;
    request.options = options;
    request.subject = subject;
    request.range = range;
    request.replacement = replacement;
    request.error = error;
    OpResult result;
    performRegexOp(request, result);
    return std::move(result.replaced);
}

// The request only views the caller's string, so the string is changed after performRegexOp has
// returned and no longer reads it. The result is the number of replacements, or -1 on failure.
int replaceOccurrencesOfRegex(std::string& subject, std::string_view regex, std::string_view replacement,
    RXRegexOptions options, ns::Range range, ns::Error* error)
{
    OpRequest request;
    request.receiverClass = kMutableStringClass;
    request.selector = "replaceOccurrencesOfRegex:withString:options:range:error:";
    request.op = OpReplace | OpMutableFlag;
    request.regex = regex;
    request.options = options;
    request.subject = subject;
    request.range = range;
    request.replacement = replacement;
    request.error = error;
    OpResult result;
    performRegexOp(request, result);
    if (result.replacedCount >= 1 && result.replaced) {
        // The range is in UTF-16 units but the string is edited in bytes. In "éabc" the range of
        // location 1 and length 3 becomes the bytes 2 to 5, as é is one unit and two bytes. Both
        // offsets are taken before the edit shifts the text.
        size_t start = ns::utf8OffsetOfUtf16Index(subject, result.searchedRange.location);
        size_t end = ns::utf8OffsetOfUtf16Index(subject, result.searchedRange.end());
        subject.replace(start, end - start, *result.replaced);
    }
    return result.replacedCount;
}
