/*
 * Calls a block for each match of a regex, or for each piece between matches, and can build a new
 * text from what the block returns. The public functions fill an EnumerationRequest, and
 * performEnumerationUsingBlock checks it, gets a helper and runs the loop. The helper owns a clone
 * of the compiled regex and a UTF-16 snapshot of the subject. The engine's lock is therefore held
 * only while cloning, and a block may use the regex functions or change the subject while the loop
 * goes on.
 */
#include "kit/regex/RXBlockEnumerationHelper.h"

#include "ns/Format.h"

using namespace rx;

namespace {

constexpr RXRegexEnumerationOptions kValidEnumerationOptions = 0xE00;
// Spare slots past the passed count, so a block that reads beyond it sees something recognisable.
constexpr ns::Range kGuardRange { ns::NotFound, ns::NotFound };

enum class BlockOp { Enumerate = 1, Replace = 2 };

// Refuses unknown bits, the contradiction of asking for no strings and for shared ones, and the
// release option where no replacement is made.
bool validEnumerationOptions(RXRegexEnumerationOptions options, BlockOp blockOp)
{
    if (options & ~kValidEnumerationOptions)
        return false;
    if ((options & RXRegexEnumerationNoCapturedStrings) && (options & RXRegexEnumerationSharedCapturedStrings))
        return false;
    if ((options & RXRegexEnumerationReleaseReplacement) && blockOp != BlockOp::Replace)
        return false;
    return true;
}

// The block that `blockOp` names must be set, as it is called without a check. A `regexOp` of
// OpSplit passes the pieces between matches; other values pass the matches.
struct EnumerationRequest {
    const char* receiverClass { "NSString" };
    const char* selector { nullptr };
    int regexOp { OpFirstCaptures };
    std::string_view regex;
    RXRegexOptions options { 0 };
    std::string_view subject;
    ns::Range range {};
    BlockOp blockOp { BlockOp::Enumerate };
    RXRegexEnumerationOptions enumerationOptions { 0 };
    ns::Error* error { nullptr };
    const RXEnumerationBlock* enumerationBlock { nullptr };
    const RXReplacementBlock* replacementBlock { nullptr };
};

struct EnumerationResult {
    // Block calls, -1 when the enumeration failed.
    int64_t count { -1 };
    // Also true when the block stopped the enumeration early or nothing matched; only a failure
    // makes it false.
    bool completed { false };
    std::optional<std::string> replaced;
    ns::Range searchedRange {};
};

EnumerationResult performEnumerationUsingBlock(const EnumerationRequest& request)
{
    EnumerationResult out;
    if (request.error)
        *request.error = ns::Error();
    auto raise = [&](const char* name, const char* reason) {
        throw ns::Exception(name, methodPrefixedReason(request.receiverClass, request.selector, reason));
    };
    if (!validEnumerationOptions(request.enumerationOptions, request.blockOp))
        raise(ns::NSInvalidArgumentException, "The RXRegexEnumerationOptions argument is not valid.");
    size_t length = ns::utf16Length(request.subject);
    ns::Range range = request.range;
    // The open length stands for the length of the whole subject, not for the rest after the
    // location. In a subject of 10 units, location 3 with the open length becomes length 10 and is
    // refused, because only 7 units follow.
    if (range.length == NSUIntegerMax)
        range.length = length;
    if (range.location > length || range.length > length - range.location)
        raise(ns::NSRangeException, "Range or index out of bounds.");
    if (length >= kMaxLength)
        raise(ns::NSRangeException, "String length exceeds INT_MAX.");
    out.searchedRange = range;

    Deferred deferred;
    auto helper = RXBlockEnumerationHelper::create(
        request.regex, request.options, request.subject, range, request.error, deferred);
    // A helper can be missing without an exception, for instance when the lookup put its failure
    // in `error`. The call then goes on, skips the loop and reports a failed result.
    raiseDeferred(request.receiverClass, request.selector, deferred);

    UErrorCode status = U_ZERO_ERROR;
    int64_t steps = 0;
    bool failed = !helper;
    std::u16string result;
    if (helper) {
        CachedRegex& entry = helper->cachedRegex();
        const std::u16string& snapshot = helper->snapshot();
        // Gives empty text both for a group that took no part and for one that matched nothing;
        // the block can tell them apart by the range's location.
        auto textOf = [&](ns::Range r) {
            return r.location == ns::NotFound || r.length == 0
                ? std::string()
                : ns::fromUtf16(std::u16string_view(snapshot).substr(r.location, r.length));
        };
        size_t groups = size_t(entry.captureCount);
        // Both arrays are reused for every step, so the strings and ranges a block receives hold
        // only during that call.
        std::vector<std::string> strings(groups + 1);
        std::vector<ns::Range> ranges(groups + 1, kGuardRange);
        bool makeStrings = !(request.enumerationOptions & RXRegexEnumerationNoCapturedStrings);
        bool separated = request.regexOp == OpSplit;
        ns::Range search = range;
        // The end of the last match handled: the next piece of a split starts here, and so does
        // the unmatched text that a replacement still has to copy.
        size_t previousEnd = range.location;
        // The block sets this through the pointer it is given. It is read before the next search,
        // so the current step is still finished and counted.
        volatile bool stop = false;
        while (!stop) {
            bool found = searchStep(entry, search, true, status);
            // As in componentsSeparatedByRegex, an empty match where a piece starts separates nothing.
            while (
                separated && found && entry.lastMatchRange.length == 0 && entry.lastMatchRange.location == previousEnd)
                found = searchStep(entry, search, true, status);
            if (U_FAILURE(status))
                break;
            ns::Range match = entry.lastMatchRange;
            size_t count = groups + 1;
            if (!found) {
                // After the last separator a split has one piece left. For "a,b" split at the
                // comma, the match at 1 gives the piece {0, 1}, and the failed search after it
                // gives {2, 1}. For "a," the last piece would be empty, so the loop ends here.
                if (!separated || previousEnd >= range.end())
                    break;
                ranges[0] = { previousEnd, range.end() - previousEnd };
                count = 1;
            } else {
                ranges[0] = match;
                if (separated) {
                    ranges[0] = { previousEnd, match.location - previousEnd };
                    // An empty last piece is not a piece.
                    if (ranges[0].length == 0 && match.end() == range.end())
                        break;
                }
                // In a split the first slot is the piece before the separator, while these slots
                // hold the groups of the separator itself.
                for (size_t g = 1; g <= groups; ++g)
                    ranges[g] = groupRange(entry, int(g), status);
                if (U_FAILURE(status))
                    break;
            }
            // Matters for the last piece of a split, where only one slot is in use: the groups of
            // the previous separator would otherwise still be visible behind it.
            for (size_t i = count; i <= groups; ++i) {
                ranges[i] = kGuardRange;
                strings[i].clear();
            }
            if (makeStrings) {
                for (size_t i = 0; i < count; ++i)
                    strings[i] = textOf(ranges[i]);
            }
            const std::string* passedStrings = makeStrings ? strings.data() : nullptr;
            if (request.blockOp == BlockOp::Replace) {
                // Copies the unmatched text since the last match, then the block's text. A block
                // that returns nothing removes the match.
                result.append(snapshot, previousEnd, match.location - previousEnd);
                if (auto replacement = (*request.replacementBlock)(count, passedStrings, ranges.data(), &stop))
                    result += ns::toUtf16(*replacement);
            } else {
                (*request.enumerationBlock)(count, passedStrings, ranges.data(), &stop);
            }
            ++steps;
            if (!found)
                break;
            // Moves on even when the block has asked to stop, so that the text copied after the
            // loop starts behind the match just replaced.
            previousEnd = match.end();
        }
        // A search that ICU broke off (its time limit, its stack) is a failure, not an end: the
        // matches after it were never seen, so neither "completed" nor a half-replaced text is
        // reported.
        if (U_FAILURE(status))
            failed = true;
        else if (request.blockOp == BlockOp::Replace) {
            // After an early stop this tail includes the later matches, which stay as they were.
            // Without a step the result is the text of the range, unchanged.
            if (steps > 0)
                result.append(snapshot, previousEnd, range.end() - previousEnd);
            else
                result.assign(snapshot, range.location, range.length);
            out.replaced = ns::fromUtf16(result);
        }
    }

    out.completed = !failed;
    out.count = failed ? -1 : steps;
    // An error that the lookup has already filled in is kept. A status that is only a warning is
    // reported here too, although the enumeration counts as completed.
    if (request.error && request.error->domain().empty() && (failed || status != U_ZERO_ERROR)) {
        ErrorRecord record;
        record.flags = ErrorRecord::HasRange | ErrorRecord::HasEnumerationOptions;
        record.regex = request.regex;
        record.options = request.options;
        record.status = status;
        // The block may have changed the caller's subject; the snapshot is what was searched.
        std::string snapshotText = helper ? ns::fromUtf16(helper->snapshot()) : std::string(request.subject);
        record.subject = snapshotText;
        record.range = range;
        record.enumerationOptions = request.enumerationOptions;
        if (request.blockOp == BlockOp::Replace) {
            record.flags |= ErrorRecord::HasReplacedCount;
            record.replacedCount = steps;
            if (out.replaced)
                record.replaced = *out.replaced;
        }
        record.extra.emplace_back(ns::NSLocalizedDescriptionKey, "An unexpected error occurred.");
        *request.error = ns::Error(RXICURegexErrorDomain, status, errorUserInfo(record));
    }
    if (failed)
        out.replaced.reset();
    return out;
}

} // namespace

// Prepares a regex that can be searched without the engine's lock. It returns null when the lookup
// or an ICU call fails; an ICU failure is also deferred as an exception. The helper is owned from
// the start, so a clone already made is released on the failure paths.
std::unique_ptr<RXBlockEnumerationHelper> RXBlockEnumerationHelper::create(std::string_view regex,
    RXRegexOptions options, std::string_view subject, ns::Range range, ns::Error* error, Deferred& deferred)
{
    std::unique_ptr<RXBlockEnumerationHelper> helper(new RXBlockEnumerationHelper);
    CachedRegex& entry = helper->m_cachedRegex;
    UErrorCode status = U_ZERO_ERROR;
    {
        auto& engine = Engine::shared();
        std::lock_guard lock(engine.lock());
        CachedRegex* cached = engine.lookupCompiledRegex(regex, options, error, deferred);
        if (!cached)
            return nullptr;
        // A clone has a match position and text of its own, so a block that uses the same regex
        // through the engine does not disturb this enumeration.
        entry.icuRegex = uregex_clone(cached->icuRegex, &status);
        if (U_SUCCESS(status)) {
            entry.regexString = cached->regexString;
            entry.regexHash = cached->regexHash;
            entry.options = cached->options;
            entry.captureCount = cached->captureCount;
            // A search that runs past the limit ends with an ICU error, which the loop reports as
            // a failed enumeration.
            uregex_setTimeLimit(entry.icuRegex, kMatchTimeLimit, &status);
        }
    }
    if (U_SUCCESS(status)) {
        // ICU does not copy the text it is given, so the snapshot must stay unchanged for as long
        // as the clone is searched.
        helper->m_snapshot = ns::toUtf16(subject);
        entry.hasSubject = true;
        entry.setToString = SubjectKey::of(subject);
        entry.setToLength = int32_t(helper->m_snapshot.size());
        entry.setToUniChar = helper->m_snapshot.data();
        entry.setToRange = range;
        // ICU sees only the range, so its own positions start at 0 there: with a range at 5, its
        // position 2 is unit 7 of the subject. The ranges used by the loop are positions in the
        // whole subject.
        uregex_setText(entry.icuRegex, reinterpret_cast<const UChar*>(entry.setToUniChar + range.location),
            int32_t(range.length), &status);
    }
    if (U_FAILURE(status)) {
        deferred.defer(exceptionForICUStatus(regex, options, status));
        return nullptr;
    }
    return helper;
}

// The clone belongs to this helper and not to the engine's cache, so it must be released here.
RXBlockEnumerationHelper::~RXBlockEnumerationHelper() { m_cachedRegex.reset(); }

// The result tells whether the search ran without a failure, not whether anything matched.
bool enumerateStringsMatchedByRegex(std::string_view subject, std::string_view regex, const RXEnumerationBlock& block,
    RXRegexOptions options, ns::Range range, ns::Error* error, RXRegexEnumerationOptions enumerationOptions)
{
    EnumerationRequest request;
    request.selector = "enumerateStringsMatchedByRegex:options:inRange:error:enumerationOptions:usingBlock:";
    request.regexOp = OpFirstCaptures;
    request.regex = regex;
    request.options = options;
    request.subject = subject;
    request.range = range;
    request.enumerationOptions = enumerationOptions;
    request.error = error;
    request.enumerationBlock = &block;
    return performEnumerationUsingBlock(request).completed;
}

// Passes the text between matches. Empty pieces inside the range are passed as well, but not an
// empty last one.
bool enumerateStringsSeparatedByRegex(std::string_view subject, std::string_view regex, const RXEnumerationBlock& block,
    RXRegexOptions options, ns::Range range, ns::Error* error, RXRegexEnumerationOptions enumerationOptions)
{
    EnumerationRequest request;
    request.selector = "enumerateStringsSeparatedByRegex:options:inRange:error:enumerationOptions:usingBlock:";
    request.regexOp = OpSplit;
    request.regex = regex;
    request.options = options;
    request.subject = subject;
    request.range = range;
    request.enumerationOptions = enumerationOptions;
    request.error = error;
    request.enumerationBlock = &block;
    return performEnumerationUsingBlock(request).completed;
}

// Gives the text of the searched range only, with the block's replacements; nothing when the
// enumeration failed.
std::optional<std::string> stringByReplacingOccurrencesOfRegexUsingBlock(std::string_view subject,
    std::string_view regex, const RXReplacementBlock& block, RXRegexOptions options, ns::Range range, ns::Error* error,
    RXRegexEnumerationOptions enumerationOptions)
{
    EnumerationRequest request;
    request.selector = "stringByReplacingOccurrencesOfRegex:options:inRange:error:enumerationOptions:usingBlock:";
    request.regex = regex;
    request.options = options;
    request.subject = subject;
    request.range = range;
    request.blockOp = BlockOp::Replace;
    request.enumerationOptions = enumerationOptions;
    request.error = error;
    request.replacementBlock = &block;
    return performEnumerationUsingBlock(request).replaced;
}

// Returns the number of replacements made, or -1 on failure. The string is edited only after the
// whole enumeration has succeeded, so a failed one leaves no half-replaced text in it.
int replaceOccurrencesOfRegexUsingBlock(std::string& subject, std::string_view regex, const RXReplacementBlock& block,
    RXRegexOptions options, ns::Range range, ns::Error* error, RXRegexEnumerationOptions enumerationOptions)
{
    EnumerationRequest request;
    request.receiverClass = "NSMutableString";
    request.selector = "replaceOccurrencesOfRegex:options:inRange:error:enumerationOptions:usingBlock:";
    request.regex = regex;
    request.options = options;
    request.subject = subject;
    request.range = range;
    request.blockOp = BlockOp::Replace;
    request.enumerationOptions = enumerationOptions;
    request.error = error;
    request.replacementBlock = &block;
    auto result = performEnumerationUsingBlock(request);
    if (result.completed && result.count > 0 && result.replaced) {
        // The replaced text covers just the searched range, whose UTF-16 bounds are turned into
        // byte offsets before the edit.
        size_t start = ns::utf8OffsetOfUtf16Index(subject, result.searchedRange.location);
        size_t end = ns::utf8OffsetOfUtf16Index(subject, result.searchedRange.end());
        subject.replace(start, end - start, *result.replaced);
    }
    return int(result.count);
}
