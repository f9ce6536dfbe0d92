#pragma once

// The shared core of the regular-expression library: the process-wide cache of compiled
// expressions, the binding of a subject to one of them, the search step and the collect-all loop,
// and the error records. Internal to kit/regex.

#include "kit/regex/RegexLite.h"
#include "ns/Exception.h"

#include <unicode/uregex.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rx {

inline constexpr size_t kCacheSets = 13;
inline constexpr size_t kCacheWays = 4;
inline constexpr size_t kCacheEntries = kCacheSets * kCacheWays;
inline constexpr size_t kConversionBuffers = 4;
// Subjects shorter than this many UTF-16 units go to the small group of conversion buffers.
inline constexpr size_t kSmallSubjectLength = 2048;
// The rows of the initial age word rank the ways so that way 3 is replaced first, then 2, 1, 0.
inline constexpr uint16_t kInitialAge = 0x0137;
// ICU's time limit, in its steps of the match engine (roughly milliseconds): a runaway backtrack
// ends with U_REGEX_TIME_OUT instead of hanging the caller.
inline constexpr int32_t kMatchTimeLimit = 2000;
// A text of this many units or more cannot be handed to ICU, whose lengths are signed 32-bit.
inline constexpr size_t kMaxLength = 2147483647u;

// A 16-bit word of four 4-bit rows, one per way, that orders the ways by last use.
uint16_t ageAfterUsing(uint16_t age, unsigned way);
unsigned leastRecentlyUsed(uint16_t age);

// Identifies a subject without keeping it: the caller's characters, their byte length and a hash of
// the whole content, so that a subject changed in place, even to the same length, never matches a
// stale binding.
struct SubjectKey {
    const void* object { nullptr };
    size_t bytes { 0 };
    size_t hash { 0 };

    static SubjectKey of(std::string_view);
    bool operator==(const SubjectKey&) const = default;
};

// The UTF-16 units of a subject, shared by every entry that binds it.
struct ConversionBuffer {
    SubjectKey key;
    bool holdsString { false };
    int32_t length { 0 };
    std::u16string units;

    bool holds(const SubjectKey& subject) const { return holdsString && key == subject; }
    void release()
    {
        holdsString = false;
        key = {};
        length = 0;
    }
};

struct CachedRegex {
    std::string regexString;
    uint32_t regexHash { 0 };
    uint32_t options { 0 };
    URegularExpression* icuRegex { nullptr };
    int32_t captureCount { -1 };

    bool hasSubject { false };
    SubjectKey setToString;
    int32_t setToLength { 0 };
    const char16_t* setToUniChar { nullptr };
    ns::Range setToRange { ns::NotFoundRange };
    ns::Range lastFindRange { ns::NotFoundRange };
    ns::Range lastMatchRange { ns::NotFoundRange };
    ConversionBuffer* buffer { nullptr };

    // ICU gets an empty text; the entry forgets its subject and the last search.
    void detachSubject();
    // Empty again: no compiled expression, no subject.
    void reset();
};

// An exception waiting to be raised once the cache's lock is released; the first one is kept.
struct Deferred {
    std::optional<ns::Exception> exception;
    void defer(ns::Exception e)
    {
        if (!exception)
            exception = std::move(e);
    }
    explicit operator bool() const { return exception.has_value(); }
};

enum class MethodKind : char { Instance = '-', Class = '+' };
// "*** -[NSString selector]: reason" ('+' for a class method), naming the operation that was called.
std::string methodPrefixedReason(
    const char* receiverClass, const char* selector, std::string_view reason, MethodKind = MethodKind::Instance);
// Raises what was deferred, with the method-prefixed reason. Does nothing when nothing was.
void raiseDeferred(const char* receiverClass, const char* selector, Deferred&, MethodKind = MethodKind::Instance);

struct ErrorRecord {
    enum Flags : unsigned { HasRange = 1, HasReplacedCount = 2, HasEnumerationOptions = 4 };
    unsigned flags { 0 };
    std::optional<std::string_view> regex;
    uint32_t options { 0 };
    const UParseError* parseError { nullptr };
    int32_t status { 0 };
    std::optional<std::string_view> subject;
    ns::Range range {};
    std::optional<std::string_view> replacement;
    std::optional<std::string_view> replaced;
    int64_t replacedCount { 0 };
    uint32_t enumerationOptions { 0 };
    std::vector<std::pair<std::string, ns::Value>> extra;
};
ns::Dictionary errorUserInfo(const ErrorRecord&);
ns::Exception exceptionForICUStatus(std::string_view regex, uint32_t options, int32_t status);

struct FindAll {
    std::vector<ns::Range> ranges;
    ns::Range fullRange {};
    ns::Range pendingRange {};
    size_t matchLimit { SIZE_MAX };
    int captureIndex { 0 };
    size_t tailPieces { 0 };
};

// The cache and the conversion buffers. One lock guards all of it; every operation holds it for
// its whole work and releases it before raising, calling a block or changing a subject.
class Engine {
public:
    static Engine& shared();

    std::mutex& lock() { return m_lock; }

    // Under the lock. The entry compiled for (regex, options), or null with the compilation error in
    // `error`.
    CachedRegex* lookupCompiledRegex(std::string_view regex, uint32_t options, ns::Error* error, Deferred&);
    // Under the lock. The entry bound to the subject and to `range` (a length of NSUIntegerMax is the
    // rest of the subject). `length` receives the subject's length in UTF-16 units. Null without a
    // compiled expression, or with a range beyond the subject (left for the caller to report).
    CachedRegex* bindSubject(std::string_view regex, uint32_t options, std::string_view subject, size_t& length,
        ns::Range& range, ns::Error* error, Deferred&, UErrorCode& status);

    // Under the lock. Every binding and buffer of the subject is forgotten; a converted buffer keeps
    // its storage.
    void flushSubject(const SubjectKey&);
    // Under the lock.
    void flushAll();
    // Under the lock: the match list of a collecting operation, kept between operations so that a
    // large one does not allocate and fault in fresh pages for its list every time.
    FindAll& findScratch() { return m_find; }
    // Under the lock: the entry bound to this subject must not keep it (the subject is about to
    // change).
    void forgetSubject(CachedRegex&, const SubjectKey&);

    // For tests (they take the lock): which entry holds (regex, options), or -1; the set it belongs to; how many times
    // an expression was compiled since the process started.
    int entryNumberForTesting(std::string_view regex, uint32_t options);
    static unsigned setIndexForTesting(std::string_view regex, uint32_t options);
    uint64_t compileCountForTesting();

private:
    Engine();
    bool convert(CachedRegex&, const SubjectKey&, std::string_view subject);

    // Guards: every field below.
    std::mutex m_lock;
    CachedRegex* m_lastUsed { nullptr };
    CachedRegex m_entries[kCacheEntries];
    uint16_t m_setAges[kCacheSets];
    uint8_t m_pointerIndex[64] {};
    ConversionBuffer m_small[kConversionBuffers];
    uint16_t m_smallAge { kInitialAge };
    ConversionBuffer m_large[kConversionBuffers];
    uint16_t m_largeAge { kInitialAge };
    uint64_t m_compileCount { 0 };
    FindAll m_find;
};

// ---- Searching (under the lock for cached entries; free for an enumerator's private entry) ----

// One search in `searchRange`: answers whether it found a match, which lands in lastMatchRange. With
// `advance`, the search range moves past the match (past an empty match by one), or to its end when
// nothing was found.
bool searchStep(CachedRegex&, ns::Range& searchRange, bool advance, UErrorCode&);

// The range of group `group` of the last match in subject coordinates, NotFoundRange when it took
// no part.
ns::Range groupRange(CachedRegex&, int group, UErrorCode&);

enum Op : int {
    OpSplit = 1,
    OpReplace = 2,
    OpRange = 3,
    OpMatchedStrings = 4,
    OpCaptureArrays = 5,
    OpFirstCaptures = 6,
    OpCaptureDictionary = 7,
    OpCaptureDictionaries = 8,
    OpMutableFlag = 16,
    OpGroupFlag = 32,
};

// Collects the matches of the entry's bound text (Op & 15 selects the shape). False on an ICU
// failure, with the status set.
bool findRanges(CachedRegex&, int op, FindAll&, UErrorCode&);

// The UTF-8 text of a range of the bound subject's units.
std::string textOfRange(const CachedRegex&, ns::Range);

} // namespace rx
