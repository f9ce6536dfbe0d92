/*
 * Keeps a cache of compiled ICU expressions and of subjects converted to UTF-16, and runs the
 * searches over both. bindSubject is the way in: it finds or compiles the expression, gets the
 * converted text and points ICU at the wanted range. searchStep, groupRange and findRanges then
 * read matches from the entry it returned, turning ICU's offsets back into subject offsets.
 * Lookup, binding and flushing change shared state without locking, so the caller holds the
 * engine's lock from binding until the results are read. Failures come back as a status, an
 * ns::Error or a Deferred, which raiseDeferred later throws.
 */
#include "kit/regex/RXEngine.h"

#include "ns/Format.h"
#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"

#include <unicode/utypes.h>

#include <bit>
#include <cstring>
#include <functional>

namespace rx {

namespace {

    constexpr const char* kMemoryWarningNotification = "UIApplicationDidReceiveMemoryWarningNotification";
    // ICU keeps a pointer to the text it is given rather than a copy, so this stand-by text needs
    // static storage.
    const UChar kEmptyText[1] = { 0 };

    // Cutting the hash to 32 bits is harmless: a lookup also compares the options and the full
    // text.
    uint32_t regexHashOf(std::string_view text) { return uint32_t(std::hash<std::string_view>()(text)); }

    unsigned setOf(uint32_t options, uint32_t hash) { return (options ^ hash) % kCacheSets; }

    std::string contextText(const UChar* units, size_t capacity)
    {
        // ICU ends the context with a zero unit; the capacity bounds the scan if there is none.
        size_t n = 0;
        while (n < capacity && units[n])
            ++n;
        return ns::fromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(units), n));
    }

    ns::Value rangeValue(ns::Range range)
    {
        return ns::Value::array({ ns::Value(uint64_t(range.location)), ns::Value(uint64_t(range.length)) });
    }

    // Retries the flush on the run loop that received the warning until the cache is free.
    void handleMemoryWarning()
    {
        if (lowMemoryWarning())
            return;
        // Without a current run loop nothing is scheduled, and this warning's flush is dropped.
        if (auto loop = ns::RunLoop::current())
            loop->performAfterDelay(0.1, handleMemoryWarning);
    }

} // namespace

// Marks a way as the newest in a 4x4 bit matrix with one hex digit per way. Its row is filled,
// then its column is cleared in every row, its own included. From 0, using ways 0, 1, 2 and 3
// gives 0x0007, 0x00B3, 0x0D91 and 0xEC80. `way` must be 0 to 3.
uint16_t ageAfterUsing(uint16_t age, unsigned way)
{
    age |= uint16_t(0xF << (4 * way));
    age &= uint16_t(~(0x1111 << (3 - way)));
    return age;
}

// The oldest way is the one whose row has been cleared by all the others: 0xEC80 has a zero in the
// lowest digit, so way 0 is next to go. When several rows are zero the highest way wins.
unsigned leastRecentlyUsed(uint16_t age)
{
    for (int way = int(kCacheWays) - 1; way >= 0; --way) {
        if (((age >> (4 * way)) & 0xF) == 0)
            return unsigned(way);
    }
    return kCacheWays - 1;
}

namespace {

    // The subject's content is read on every operation, so a long one is hashed in four independent
    // lanes of multiply-rotate rounds that the processor runs side by side, close to the speed of
    // reading memory; a short one goes through the standard hash.
    size_t contentHash(std::string_view text)
    {
        constexpr size_t kStride = 32;
        if (text.size() < 4 * kStride)
            return std::hash<std::string_view>()(text);
        constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
        constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
        uint64_t lanes[4] = { kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1 };
        const char* p = text.data();
        // Only whole strides go through the lanes; 130 bytes make four strides, and the last 2
        // bytes are hashed separately below.
        const char* end = p + text.size() / kStride * kStride;
        for (; p < end; p += kStride) {
            for (size_t lane = 0; lane < 4; ++lane) {
                uint64_t word;
                // The bytes may start at any address, so each word is copied out instead of being
                // read through a cast pointer.
                std::memcpy(&word, p + 8 * lane, 8);
                lanes[lane] = std::rotl(lanes[lane] + word * kPrime2, 31) * kPrime1;
            }
        }
        uint64_t h
            = std::rotl(lanes[0], 1) + std::rotl(lanes[1], 7) + std::rotl(lanes[2], 12) + std::rotl(lanes[3], 18);
        h ^= std::hash<std::string_view>()(std::string_view(end, size_t(text.data() + text.size() - end)));
        h = (h ^ text.size()) * kPrime1;
        return size_t(h ^ (h >> 29));
    }

} // namespace

// A subject is known by address, size and content hash. The hash is what notices text that was
// changed in place, where the address and size stay the same.
SubjectKey SubjectKey::of(std::string_view subject) { return { subject.data(), subject.size(), contentHash(subject) }; }

// Ends the entry's tie to its subject but keeps the compiled expression, so the next subject needs
// no new compilation.
void CachedRegex::detachSubject()
{
    if (icuRegex) {
        UErrorCode status = U_ZERO_ERROR;
        // ICU must stop pointing into the conversion buffer, whose text may be replaced or freed
        // after this.
        uregex_setText(icuRegex, kEmptyText, 0, &status);
    }
    hasSubject = false;
    setToString = {};
    setToLength = 0;
    setToUniChar = nullptr;
    setToRange = ns::NotFoundRange;
    lastFindRange = ns::NotFoundRange;
    lastMatchRange = ns::NotFoundRange;
    buffer = nullptr;
}

void CachedRegex::reset()
{
    // Detaching uses icuRegex, so it has to come before the close.
    detachSubject();
    if (icuRegex)
        uregex_close(icuRegex);
    icuRegex = nullptr;
    captureCount = -1;
    regexString.clear();
    regexHash = 0;
    options = 0;
}

std::string methodPrefixedReason(
    const char* receiverClass, const char* selector, std::string_view reason, MethodKind kind)
{
    return ns::format("*** %c[%s %s]: %s", char(kind), receiverClass ? receiverClass : "<NULL>",
        selector ? selector : ":NULL:", std::string(reason));
}

// Throws the deferred exception, if there is one, with its name and user info kept and the method
// put in front of its reason.
void raiseDeferred(const char* receiverClass, const char* selector, Deferred& deferred, MethodKind kind)
{
    if (!deferred.exception)
        return;
    ns::Exception e = std::move(*deferred.exception);
    // Moving from an optional leaves it engaged, so it is emptied here; otherwise a second call
    // would throw a moved-from exception.
    deferred.exception.reset();
    throw ns::Exception(e.name(), methodPrefixedReason(receiverClass, selector, e.reason(), kind), e.userInfo());
}

ns::Dictionary errorUserInfo(const ErrorRecord& record)
{
    ns::Dictionary info;
    info.set(RXICURegexRegexErrorKey, record.regex ? std::string(*record.regex) : std::string("<NULL regex>"));
    info.set(RXICURegexRegexOptionsErrorKey, ns::Value(uint64_t(record.options)));
    info.set(RXICURegexErrorCodeErrorKey, ns::Value(int64_t(record.status)));
    const char* errorName = u_errorName(UErrorCode(record.status));
    info.set(RXICURegexErrorNameErrorKey, errorName);
    if (record.subject)
        info.set(RXICURegexSubjectStringErrorKey, std::string(*record.subject));
    if (record.flags & ErrorRecord::HasRange)
        info.set(RXICURegexSubjectRangeErrorKey, rangeValue(record.range));
    if (record.replacement)
        info.set(RXICURegexReplacementStringErrorKey, std::string(*record.replacement));
    if (record.replaced)
        info.set(RXICURegexReplacedStringErrorKey, std::string(*record.replaced));
    if (record.flags & ErrorRecord::HasReplacedCount)
        info.set(RXICURegexReplacedCountErrorKey, ns::Value(int64_t(record.replacedCount)));
    if (record.flags & ErrorRecord::HasEnumerationOptions)
        info.set(RXICURegexEnumerationOptionsErrorKey, ns::Value(uint64_t(record.enumerationOptions)));
    const UParseError* parse = record.parseError;
    // A line of -1 means that no position is known; lookupCompiledRegex presets it before
    // compiling. Such errors get only the short failure reason.
    if (parse && parse->line != -1) {
        std::string pre = contextText(parse->preContext, U_PARSE_CONTEXT_LEN);
        std::string post = contextText(parse->postContext, U_PARSE_CONTEXT_LEN);
        info.set(RXICURegexLineErrorKey, ns::Value(int64_t(parse->line)));
        info.set(RXICURegexOffsetErrorKey, ns::Value(int64_t(parse->offset)));
        info.set(RXICURegexPreContextErrorKey, pre);
        info.set(RXICURegexPostContextErrorKey, post);
        info.set(NSLocalizedFailureReasonErrorKey,
            ns::format("The error %s occurred at line %d, column %d: %s<<HERE>>%s", errorName, int(parse->line),
                int(parse->offset), pre, post));
    } else {
        info.set(NSLocalizedFailureReasonErrorKey, ns::format("The error %s occurred.", errorName));
    }
    // Extras go in last and stop once the dictionary holds 62 entries, so they cannot crowd out
    // the keys set above.
    for (auto& [key, value] : record.extra) {
        if (info.size() >= 62)
            break;
        info.set(key, value);
    }
    return info;
}

ns::Exception exceptionForICUStatus(std::string_view regex, uint32_t options, int32_t status)
{
    ErrorRecord record;
    record.regex = regex;
    record.options = options;
    record.status = status;
    return ns::Exception(RXICURegexException,
        ns::format("ICU regular expression error #%d, %s.", int(status), u_errorName(UErrorCode(status))),
        errorUserInfo(record));
}

Engine::Engine()
{
    for (auto& age : m_setAges)
        age = kInitialAge;
}

// The initializer runs once, even when several threads make the first call, and the engine is
// never deleted, so pointers to it stay valid.
Engine& Engine::shared()
{
    static Engine* s_engine = [] {
        auto* engine = new Engine;
        // Lives as long as the process, like the engine.
        static ns::NotificationObserver s_memoryWarnings = ns::NotificationCenter::defaultCenter().addObserver(
            kMemoryWarningNotification, {}, nullptr, [](const ns::Notification&) { handleMemoryWarning(); });
        return engine;
    }();
    return *s_engine;
}

// Looks in three places, cheapest first: the entry used last, the one remembered for this address,
// then the ways of the hashed set. A miss compiles into the set's oldest way. The entry belongs to
// the engine and stays this expression's only until a later lookup evicts it or a flush resets it.
CachedRegex* Engine::lookupCompiledRegex(std::string_view regex, uint32_t options, ns::Error* error, Deferred& deferred)
{
    if (m_lastUsed && m_lastUsed->icuRegex && m_lastUsed->options == options && m_lastUsed->regexString == regex)
        return m_lastUsed;
    // Cleared before anything can be evicted; the early returns below leave it null.
    m_lastUsed = nullptr;

    // The slot comes from where the expression's bytes lie, so a string passed repeatedly is found
    // without hashing its text. It is only a hint: the options and text are compared before use,
    // and a stale slot merely falls through to the set search.
    size_t slot = ((reinterpret_cast<uintptr_t>(regex.data()) >> 4) + options + (options >> 4)) & 63;
    size_t number = m_pointerIndex[slot];
    CachedRegex* found = nullptr;
    {
        CachedRegex& candidate = m_entries[number];
        if (candidate.icuRegex && candidate.options == options && candidate.regexString == regex)
            found = &candidate;
    }
    if (!found) {
        uint32_t hash = regexHashOf(regex);
        unsigned set = setOf(options, hash);
        for (unsigned way = 0; way < kCacheWays && !found; ++way) {
            CachedRegex& candidate = m_entries[set * kCacheWays + way];
            if (candidate.icuRegex && candidate.regexHash == hash && candidate.options == options
                && candidate.regexString == regex) {
                found = &candidate;
                number = set * kCacheWays + way;
            }
        }
        if (!found) {
            number = set * kCacheWays + leastRecentlyUsed(m_setAges[set]);
            CachedRegex& entry = m_entries[number];
            // The old expression is gone even if the new one fails. A failure skips the age update
            // at the end, so this empty way remains the next to be filled.
            entry.reset();
            std::u16string units = ns::toUtf16(regex);
            // ICU takes the length as an int32_t, so an oversized pattern has to be turned away
            // before the cast.
            if (units.size() >= kMaxLength) {
                deferred.defer(ns::Exception(ns::NSRangeException, "Regex string length exceeds INT_MAX"));
                return nullptr;
            }
            entry.regexString = std::string(regex);
            entry.regexHash = hash;
            entry.options = options;
            UParseError parseError {};
            parseError.line = -1;
            parseError.offset = -1;
            UErrorCode status = U_ZERO_ERROR;
            ++m_compileCount;
            // ICU refuses an empty pattern outright; it reports that as an illegal argument.
            entry.icuRegex = uregex_open(
                reinterpret_cast<const UChar*>(units.data()), int32_t(units.size()), options, &parseError, &status);
            if (U_SUCCESS(status))
                entry.captureCount = uregex_groupCount(entry.icuRegex, &status);
            // ICU ends a match that exceeds the limit with an error status, which keeps heavy
            // backtracking from holding the lock indefinitely.
            if (U_SUCCESS(status))
                uregex_setTimeLimit(entry.icuRegex, kMatchTimeLimit, &status);
            if (U_FAILURE(status)) {
                entry.reset();
                m_lastUsed = nullptr;
                if (error) {
                    ErrorRecord record;
                    record.regex = regex;
                    record.options = options;
                    record.parseError = &parseError;
                    record.status = status;
                    record.extra.emplace_back(
                        ns::NSLocalizedDescriptionKey, "There was an error compiling the regular expression.");
                    *error = ns::Error(RXICURegexErrorDomain, status, errorUserInfo(record));
                }
                return nullptr;
            }
            found = &entry;
        }
    }
    m_lastUsed = found;
    // The index is stored in one byte, so the cache cannot grow beyond 256 entries without
    // widening it.
    m_pointerIndex[slot] = uint8_t(number);
    // An entry number is set * kCacheWays + way; with four ways, 14 is way 2 of set 3.
    m_setAges[number / kCacheWays] = ageAfterUsing(m_setAges[number / kCacheWays], unsigned(number % kCacheWays));
    return found;
}

// Gives the entry a UTF-16 copy of its subject, taken from its own buffer, from another in the
// group or from a new conversion. setToLength must be set already, because it picks the group.
// Expressions searching the same subject share one buffer.
bool Engine::convert(CachedRegex& entry, const SubjectKey& key, std::string_view subject)
{
    bool small = size_t(entry.setToLength) < kSmallSubjectLength;
    ConversionBuffer* group = small ? m_small : m_large;
    uint16_t& age = small ? m_smallAge : m_largeAge;
    ConversionBuffer* buffer = nullptr;
    if (entry.buffer && entry.buffer->holds(key)) {
        buffer = entry.buffer;
    } else {
        entry.buffer = nullptr;
        for (size_t i = 0; i < kConversionBuffers && !buffer; ++i) {
            if (group[i].holds(key))
                buffer = &group[i];
        }
    }
    if (!buffer) {
        // The age picks the buffer, so a group needs as many buffers as a set has ways.
        buffer = &group[leastRecentlyUsed(age)];
        buffer->release();
        buffer->units = ns::toUtf16(subject);
        // All ranges were checked against the length counted earlier; a conversion of another size
        // would make them wrong, so it is rejected and the ranges are cleared.
        if (buffer->units.size() != size_t(entry.setToLength)) {
            entry.buffer = nullptr;
            entry.setToRange = entry.lastFindRange = entry.lastMatchRange = ns::NotFoundRange;
            return false;
        }
        buffer->key = key;
        buffer->length = entry.setToLength;
        buffer->holdsString = true;
        // New text can land at the old address. Clearing the pointer makes the comparison below
        // fail, so that ICU is given the text again.
        entry.setToUniChar = nullptr;
    }
    if (buffer->units.data() != entry.setToUniChar) {
        entry.setToUniChar = buffer->units.data();
        entry.setToRange = ns::NotFoundRange;
    }
    entry.buffer = buffer;
    age = ageAfterUsing(age, unsigned(buffer - group));
    return true;
}

// Prepares an entry for searching `range` of the subject. `length` is set, and an open-ended
// `range` resolved, even when nullptr is returned. A range outside the subject or an overlong
// subject gives nullptr without touching `status` or `deferred`, so the caller must test for those
// itself.
CachedRegex* Engine::bindSubject(std::string_view regex, uint32_t options, std::string_view subject, size_t& length,
    ns::Range& range, ns::Error* error, Deferred& deferred, UErrorCode& status)
{
    CachedRegex* entry = lookupCompiledRegex(regex, options, error, deferred);
    SubjectKey key = SubjectKey::of(subject);
    bool bound = entry && entry->hasSubject && entry->setToString == key;
    // An entry already bound to this subject knows its length, which saves counting the units
    // again.
    length = bound ? size_t(entry->setToLength) : ns::utf16Length(subject);
    // NSUIntegerMax stands for the whole subject: {0, NSUIntegerMax} on 10 units becomes {0, 10}.
    // The full length is used whatever the location, so a location of 3 then fails the check
    // below.
    if (range.length == NSUIntegerMax)
        range.length = length;
    // Subtracting avoids the overflow that location + length could have. With 10 units {4, 7}
    // fails since 7 > 6, while {10, 0} passes.
    if (!entry || range.location > length || range.length > length - range.location || length >= kMaxLength)
        return nullptr;

    if (!bound) {
        if (entry->hasSubject)
            entry->detachSubject();
        entry->hasSubject = true;
        entry->setToString = key;
        entry->setToLength = int32_t(length);
        entry->setToRange = ns::NotFoundRange;
    }
    if (!convert(*entry, key, subject)) {
        deferred.defer(ns::Exception(ns::NSInternalInconsistencyException, "Failed to set up UTF16 buffer."));
        return nullptr;
    }
    // With the same text and range ICU keeps its match position, which lets searchStep continue
    // from the previous call.
    if (!(entry->setToRange == range)) {
        entry->lastMatchRange = entry->lastFindRange = ns::NotFoundRange;
        entry->setToRange = range;
        // ICU sees only the range, so anchors treat its edges as the ends of the text and its
        // offsets start at 0. For a range at 5, an ICU offset of 2 is unit 7 of the subject.
        uregex_setText(entry->icuRegex, reinterpret_cast<const UChar*>(entry->setToUniChar + range.location),
            int32_t(range.length), &status);
        if (U_FAILURE(status)) {
            entry->buffer = nullptr;
            entry->setToRange = entry->lastFindRange = entry->lastMatchRange = ns::NotFoundRange;
            return nullptr;
        }
    }
    return entry;
}

void Engine::flushSubject(const SubjectKey& key)
{
    auto sameText = [&](const SubjectKey& other) { return other.bytes == key.bytes && other.hash == key.hash; };
    // Entries let go of the text first, so that ICU no longer points at it when the buffers are
    // released.
    for (auto& entry : m_entries) {
        if (entry.hasSubject && sameText(entry.setToString))
            entry.detachSubject();
    }
    for (ConversionBuffer* group : { m_small, m_large }) {
        for (size_t i = 0; i < kConversionBuffers; ++i) {
            if (group[i].holdsString && sameText(group[i].key))
                group[i].release();
        }
    }
}

void Engine::forgetSubject(CachedRegex& entry, const SubjectKey& key)
{
    if (entry.buffer)
        entry.buffer->release();
    for (ConversionBuffer* group : { m_small, m_large }) {
        for (size_t i = 0; i < kConversionBuffers; ++i) {
            if (group[i].holds(key))
                group[i].release();
        }
    }
    // This comes last because it clears entry.buffer, which the release above still needs.
    entry.detachSubject();
}

void Engine::flushAll()
{
    m_lastUsed = nullptr;
    // Resetting closes the expressions before the text they point at is released. The address
    // index may stay, since a lookup rejects entries without an expression.
    for (auto& entry : m_entries)
        entry.reset();
    for (auto& buffer : m_small)
        buffer.release();
    for (auto& buffer : m_large) {
        buffer.release();
        // Assigning a new string gives up the storage of a large buffer, not just its contents.
        buffer.units = std::u16string();
    }
    m_find.ranges = std::vector<ns::Range>();
}

int Engine::entryNumberForTesting(std::string_view regex, uint32_t options)
{
    std::lock_guard lock(m_lock);
    for (size_t i = 0; i < kCacheEntries; ++i) {
        if (m_entries[i].icuRegex && m_entries[i].options == options && m_entries[i].regexString == regex)
            return int(i);
    }
    return -1;
}

unsigned Engine::setIndexForTesting(std::string_view regex, uint32_t options)
{
    return setOf(options, regexHashOf(regex));
}

uint64_t Engine::compileCountForTesting()
{
    std::lock_guard lock(m_lock);
    return m_compileCount;
}

// Finds the first match at or after the start of searchRange. Its end does not limit ICU, which
// searches to the end of the bound range. With `advance`, searchRange moves past the match, ready
// for the next call. An error returns false and stays in `status`.
bool searchStep(CachedRegex& entry, ns::Range& searchRange, bool advance, UErrorCode& status)
{
    bool found = false;
    bool answered = false;
    // The same question as last time is answered from the stored match. An empty match is searched
    // for again, as the same range can recur at the end of the text, where the answer must change
    // to "none".
    if (searchRange == entry.lastFindRange) {
        if (entry.lastMatchRange.length != 0) {
            found = entry.lastMatchRange.location != ns::NotFound;
            answered = true;
        } else if (entry.lastMatchRange.location == ns::NotFound) {
            answered = true;
        }
    }
    if (!answered) {
        std::optional<size_t> continuation;
        if (entry.lastMatchRange.location != ns::NotFound) {
            size_t end = entry.lastMatchRange.end();
            // An empty match moves the start on by one unit, except at the end of the range: {5,
            // 0} continues at 6, {2, 3} at 5.
            continuation = end + (entry.lastMatchRange.length == 0 && end < entry.setToRange.end() ? 1 : 0);
        }
        entry.lastFindRange = searchRange;
        // findNext remembers that the previous match was empty. After an empty match at the end it
        // reports none, where a fresh find from that spot would return the same match forever.
        if (continuation && searchRange.location == *continuation)
            found = uregex_findNext(entry.icuRegex, &status);
        else
            found = uregex_find(entry.icuRegex, int32_t(searchRange.location - entry.setToRange.location), &status);
        if (found && U_SUCCESS(status)) {
            int32_t start = uregex_start(entry.icuRegex, 0, &status);
            int32_t end = uregex_end(entry.icuRegex, 0, &status);
            entry.lastMatchRange = { size_t(start) + entry.setToRange.location, size_t(end - start) };
        }
        if (!found || U_FAILURE(status)) {
            found = false;
            // Both are forgotten, so a later call can neither reuse the old match nor continue
            // from it.
            entry.lastFindRange = entry.lastMatchRange = ns::NotFoundRange;
        }
    }
    if (advance) {
        if (found) {
            size_t end = entry.lastMatchRange.end();
            size_t next = end + (entry.lastMatchRange.length == 0 && end < entry.setToRange.end() ? 1 : 0);
            size_t stop = searchRange.end();
            // Searching {0, 10} and matching {2, 3} leaves {5, 5}; the length stops at 0 instead
            // of wrapping.
            searchRange = { next, stop > next ? stop - next : 0 };
        } else {
            searchRange = { searchRange.end(), 0 };
        }
    }
    return found;
}

ns::Range groupRange(CachedRegex& entry, int group, UErrorCode& status)
{
    int32_t start = uregex_start(entry.icuRegex, group, &status);
    int32_t end = uregex_end(entry.icuRegex, group, &status);
    // ICU reports -1 for a group that took no part in the match, which is not an error.
    if (U_FAILURE(status) || start < 0)
        return ns::NotFoundRange;
    return { size_t(start) + entry.setToRange.location, size_t(end - start) };
}

// Collects ranges in one flat list. A split stores the piece before each match and then the
// groups; OpMatchedStrings stores one range per match; other shapes store the match followed by
// its groups. Returns false on an ICU error, when the list may be partly filled.
bool findRanges(CachedRegex& entry, int op, FindAll& find, UErrorCode& status)
{
    int shape = op & 15;
    ns::Range search = find.fullRange;
    size_t previousEnd = search.location;
    size_t keep = 0;
    find.ranges.clear();
    find.tailPieces = 0;
    int groups = entry.captureCount;
    // The limit counts ranges, not matches, and is tested between matches: a limit of 1 with two
    // groups still records one match of three ranges.
    while (find.ranges.size() < find.matchLimit) {
        bool found = searchStep(entry, search, true, status);
        if (shape == OpSplit) {
            // An empty match where the last piece ended would only add an empty piece. Splitting
            // "abc" on an empty-width match skips the one at 0 and gives "a", "b" and "c".
            while (found && entry.lastMatchRange.length == 0 && entry.lastMatchRange.location == previousEnd)
                found = searchStep(entry, search, true, status);
        }
        find.pendingRange = search;
        if (!found || U_FAILURE(status))
            break;
        ns::Range match = entry.lastMatchRange;
        ns::Range recorded = match;
        if (shape == OpSplit) {
            recorded = { previousEnd, match.location - previousEnd };
            find.ranges.push_back(recorded);
            for (int g = 1; g <= groups; ++g)
                find.ranges.push_back(groupRange(entry, g, status));
        } else if (shape == OpMatchedStrings) {
            recorded = find.captureIndex == 0 ? match : groupRange(entry, find.captureIndex, status);
            find.ranges.push_back(recorded);
        } else {
            find.ranges.push_back(match);
            for (int g = 1; g <= groups; ++g)
                find.ranges.push_back(groupRange(entry, g, status));
        }
        if (U_FAILURE(status))
            return false;
        // Remembers the size after the last non-empty piece and its groups, for the trimming
        // below.
        if (recorded.length != 0)
            keep = find.ranges.size();
        previousEnd = match.end();
    }
    if (U_FAILURE(status))
        return false;
    if (shape == OpSplit) {
        if (previousEnd != find.fullRange.end()) {
            find.ranges.push_back({ previousEnd, find.fullRange.end() - previousEnd });
            ++find.tailPieces;
            keep = find.ranges.size();
        }
        // Trailing empty pieces are dropped: "a,b,," split on a comma gives "a" and "b". Empty
        // pieces before a later non-empty one stay, so ",,a" gives three.
        find.ranges.resize(keep);
    }
    return true;
}

std::string textOfRange(const CachedRegex& entry, ns::Range range)
{
    // A group that did not take part and one that matched nothing both become an empty string.
    if (range.location == ns::NotFound || range.length == 0 || !entry.setToUniChar)
        return std::string();
    return ns::fromUtf16(std::u16string_view(entry.setToUniChar + range.location, range.length));
}

} // namespace rx

bool lowMemoryWarning()
{
    auto& engine = rx::Engine::shared();
    // A search may hold the lock for long, so this does not wait; false tells handleMemoryWarning
    // to try again later.
    std::unique_lock lock(engine.lock(), std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    engine.flushAll();
    return true;
}

void clearStringCache()
{
    auto& engine = rx::Engine::shared();
    // Unlike lowMemoryWarning this waits for the lock, so the caches have been emptied when it
    // returns.
    std::lock_guard lock(engine.lock());
    engine.flushAll();
}

void flushCachedRegexData(std::string_view subject)
{
    // Hashing a long subject takes time, so it is done before locking. The key includes the
    // address, so a copy of the text held elsewhere matches nothing.
    rx::SubjectKey key = rx::SubjectKey::of(subject);
    auto& engine = rx::Engine::shared();
    std::lock_guard lock(engine.lock());
    engine.flushSubject(key);
}
