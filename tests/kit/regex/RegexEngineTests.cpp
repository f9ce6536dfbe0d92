/*
 * Checks the cache of compiled expressions in rx::Engine and the string functions that work
 * through it: which entry a miss evicts, what identifies an entry, how errors are reported and how
 * threads share the cache. The tests drive it through the public functions and then look inside
 * with the engine's ForTesting hooks. The shared engine outlives each test, so tests that count
 * entries or compiles flush it first and compare with a count read at the start. Where the lock
 * matters, a second thread holds it and atomics fix the order of events.
 */
#include "kit/regex/RXEngine.h"
#include "kit/regex/RegexLite.h"
#include "ns/NotificationCenter.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>
#include <unicode/utypes.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

rx::Engine& engine() { return rx::Engine::shared(); }

// Distinct expressions (each matching "x" and its number) that fall into one set of the cache.
std::vector<std::string> expressionsInOneSet(size_t count, RXRegexOptions options = 0)
{
    std::vector<std::string> found;
    // The set of "x0" is the target, so "x0" itself is the first expression found.
    unsigned set = rx::Engine::setIndexForTesting("x0", options);
    // The loop has no upper bound on i; it ends only once enough expressions have fallen into the
    // set.
    for (int i = 0; found.size() < count; ++i) {
        std::string regex = "x" + std::to_string(i);
        if (rx::Engine::setIndexForTesting(regex, options) == set)
            found.push_back(regex);
    }
    return found;
}

// Joins name and reason so that one string in a table can state both. Only ns::Exception is
// caught; another type passes through to the caller.
std::string reasonOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const ns::Exception& e) {
        return e.name() + ": " + e.reason();
    }
    return "no exception";
}

TEST(RegexEngine, AgeWordsOrderTheWaysByLastUse)
{
    // The initial word replaces way 3 first, then 2, 1 and 0.
    uint16_t age = rx::kInitialAge;
    std::vector<unsigned> victims;
    // Each victim is marked as used before the next one is asked for. Without that step way 3
    // would be chosen four times.
    for (int i = 0; i < 4; ++i) {
        unsigned way = rx::leastRecentlyUsed(age);
        victims.push_back(way);
        age = rx::ageAfterUsing(age, way);
    }
    EXPECT_EQ(victims, (std::vector<unsigned> { 3, 2, 1, 0 }));
    // Way 3, used first, is the oldest now; using it again leaves way 2 the oldest.
    EXPECT_EQ(rx::leastRecentlyUsed(age), 3u);
    age = rx::ageAfterUsing(age, 3);
    EXPECT_EQ(rx::leastRecentlyUsed(age), 2u);
}

TEST(RegexEngine, FifthExpressionOfASetEvictsTheLeastRecentlyUsedWay)
{
    clearStringCache();
    // Eight expressions: four to fill the set, three misses that the refreshed first one survives,
    // and one more that evicts it.
    auto regexes = expressionsInOneSet(8);
    unsigned set = rx::Engine::setIndexForTesting(regexes[0], 0);
    uint64_t compiles = engine().compileCountForTesting();
    // The subject put together here is the same text as the expression, so each expression matches
    // itself.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(isMatchedByRegex("x" + regexes[i].substr(1), regexes[i]));
    EXPECT_EQ(engine().compileCountForTesting(), compiles + 4);
    // Four misses fill the four ways of the set.
    std::vector<int> entries;
    for (int i = 0; i < 4; ++i) {
        entries.push_back(engine().entryNumberForTesting(regexes[i], 0));
        // The four ways of a set have consecutive entry numbers, so dividing by 4 gives the set:
        // entries 20 to 23 all belong to set 5.
        EXPECT_EQ(unsigned(entries.back()) / 4, set) << regexes[i];
    }
    // Four different numbers in one set show that no way was filled twice while another stood
    // empty.
    EXPECT_EQ(std::set<int>(entries.begin(), entries.end()).size(), 4u);

    // Using the first again makes it the most recently used: it survives the next three misses.
    std::string again(regexes[0]); // another string object with the same text
    // A validity check goes through the cache as a match does, so it is enough to refresh the
    // entry.
    EXPECT_TRUE(isRegexValid(again));
    EXPECT_EQ(engine().compileCountForTesting(), compiles + 4) << "a cached expression is not compiled again";
    // Expressions 4, 5 and 6 take the ways of 1, 2 and 3 in that order, because each miss evicts
    // the oldest way left.
    for (int i = 4; i < 7; ++i)
        EXPECT_TRUE(isRegexValid(regexes[i]));
    EXPECT_EQ(engine().entryNumberForTesting(regexes[1], 0), -1);
    EXPECT_EQ(engine().entryNumberForTesting(regexes[2], 0), -1);
    EXPECT_EQ(engine().entryNumberForTesting(regexes[3], 0), -1);
    // Asking for an entry number must not count as a use. If it did, expression 0 would look
    // recently used after this line, and the last miss would evict expression 5 instead.
    EXPECT_EQ(engine().entryNumberForTesting(regexes[0], 0), entries[0]);
    EXPECT_EQ(engine().entryNumberForTesting(regexes[4], 0), entries[1]) << "took the way of the oldest";
    EXPECT_EQ(engine().entryNumberForTesting(regexes[6], 0), entries[3]);
    // The fourth miss finally takes it.
    EXPECT_TRUE(isRegexValid(regexes[7]));
    EXPECT_EQ(engine().entryNumberForTesting(regexes[0], 0), -1);
}

TEST(RegexEngine, TextAndOptionsTogetherKeyTheCache)
{
    clearStringCache();
    uint64_t compiles = engine().compileCountForTesting();
    // Equal text in separate storage: a cache keyed by the address of the string would compile
    // twice.
    std::string a = "ab+c", b = "ab+c";
    EXPECT_EQ(captureCountForRegex(a), 0);
    EXPECT_EQ(captureCountForRegex(b), 0);
    EXPECT_EQ(engine().compileCountForTesting(), compiles + 1) << "two objects with one text share an entry";
    EXPECT_TRUE(isMatchedByRegex("ABBC", a, RXRegexCaseless));
    EXPECT_FALSE(isMatchedByRegex("ABBC", a));
    // Only the caseless variant was added. The call without options found the entry that
    // captureCountForRegex had compiled.
    EXPECT_EQ(engine().compileCountForTesting(), compiles + 2);
    EXPECT_NE(engine().entryNumberForTesting(a, 0), engine().entryNumberForTesting(a, RXRegexCaseless));

    clearStringCache();
    EXPECT_EQ(engine().entryNumberForTesting(a, 0), -1);
    EXPECT_TRUE(isMatchedByRegex("abc", a));
    EXPECT_EQ(engine().compileCountForTesting(), compiles + 3) << "the next use after a flush compiles again";
}

TEST(RegexEngine, CompileErrorRecordPointsAtTheError)
{
    clearStringCache();
    ns::Error error;
    EXPECT_EQ(captureCountForRegex("ab(cd", 0, &error), -1);
    EXPECT_EQ(error.domain(), RXICURegexErrorDomain);
    EXPECT_EQ(error.code(), U_REGEX_MISMATCHED_PAREN);
    auto& info = error.userInfo();
    EXPECT_EQ(info[RXICURegexRegexErrorKey].string(), "ab(cd");
    EXPECT_EQ(info[RXICURegexErrorNameErrorKey].string(), "U_REGEX_MISMATCHED_PAREN");
    EXPECT_EQ(info[RXICURegexLineErrorKey].integerValue(), 1);
    // ICU notices the missing parenthesis only after reading all five characters, so the offset is
    // 5, the context before the error is the whole expression and the context after it is empty.
    EXPECT_EQ(info[RXICURegexOffsetErrorKey].integerValue(), 5);
    EXPECT_EQ(info[RXICURegexPreContextErrorKey].string(), "ab(cd");
    EXPECT_EQ(info[RXICURegexPostContextErrorKey].string(), "");
    EXPECT_EQ(info[NSLocalizedFailureReasonErrorKey].string(),
        "The error U_REGEX_MISMATCHED_PAREN occurred at line 1, column 5: ab(cd<<HERE>>");
    EXPECT_EQ(info[ns::NSLocalizedDescriptionKey].string(), "There was an error compiling the regular expression.");
    EXPECT_EQ(engine().entryNumberForTesting("ab(cd", 0), -1) << "nothing stays cached for it";

    // The error is cleared by the next call that succeeds.
    EXPECT_EQ(captureCountForRegex("(a)(b)", 0, &error), 2);
    EXPECT_TRUE(error.domain().empty());

    // An error in the middle of a longer expression: the context on both sides.
    EXPECT_FALSE(isRegexValid("abc[z-a]def", 0, &error));
    EXPECT_EQ(error.code(), U_REGEX_INVALID_RANGE);
    EXPECT_EQ(info.size(), error.userInfo().size());
    // Only the last character is compared, so the test does not depend on where inside the
    // brackets ICU places the error.
    EXPECT_EQ(error.userInfo()[RXICURegexPostContextErrorKey].string().back(), 'f');
}

TEST(RegexEngine, RangeAndCaptureErrors)
{
    std::string subject = "abcabc";
    // An empty expected text stands for a call that returns, whether or not it finds anything. The
    // subject has six characters, so { 6, 0 } is still in bounds while { 0, 7 } and { 7, 0 } are
    // not. The length NSUIntegerMax means "to the end" only from location 0; from 1 or 6 it is out
    // of bounds.
    struct Case {
        ns::Range range;
        int capture;
        std::string regex;
        std::string expected;
    } cases[] = {
        { { 0, NSUIntegerMax }, 0, "b", "" },
        { { 6, 0 }, 0, "b", "" },
        { { 6, NSUIntegerMax }, 0, "b",
            "NSRangeException: *** -[NSString rangeOfRegex:options:inRange:capture:error:]: "
            "Range or index out of bounds." },
        { { 1, NSUIntegerMax }, 0, "b",
            "NSRangeException: *** -[NSString rangeOfRegex:options:inRange:capture:error:]: "
            "Range or index out of bounds." },
        { { 0, 7 }, 0, "b",
            "NSRangeException: *** -[NSString rangeOfRegex:options:inRange:capture:error:]: "
            "Range or index out of bounds." },
        { { 7, 0 }, 0, "b",
            "NSRangeException: *** -[NSString rangeOfRegex:options:inRange:capture:error:]: "
            "Range or index out of bounds." },
        // Checked even when the expression does not compile.
        { { 0, 7 }, 0, "(",
            "NSRangeException: *** -[NSString rangeOfRegex:options:inRange:capture:error:]: "
            "Range or index out of bounds." },
        { { 0, NSUIntegerMax }, 1, "(b)", "" },
        { { 0, NSUIntegerMax }, 2, "(b)",
            "NSInvalidArgumentException: *** -[NSString "
            "rangeOfRegex:options:inRange:capture:error:]: The capture argument is not "
            "valid." },
        { { 0, NSUIntegerMax }, -1, "(b)",
            "NSInvalidArgumentException: *** -[NSString "
            "rangeOfRegex:options:inRange:capture:error:]: The capture argument is "
            "not valid." },
        // An expression that does not compile has no capture to check.
        { { 0, NSUIntegerMax }, 5, "(", "" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.regex + " " + std::to_string(c.range.location) + "," + std::to_string(c.range.length));
        EXPECT_EQ(reasonOf([&] { (void)rangeOfRegex(subject, c.regex, 0, c.range, c.capture); }),
            c.expected.empty() ? "no exception" : c.expected);
    }
    // One group allows captures 0 and 1, so 3 is refused. The message names the method that was
    // called, which is why the expected text differs from the table above.
    EXPECT_EQ(reasonOf([&] { (void)componentsMatchedByRegex(subject, "(a)", 0, RXWholeRange, 3); }),
        "NSInvalidArgumentException: *** -[NSString componentsMatchedByRegex:options:range:capture:error:]: The "
        "capture argument is not valid.");
    // "capture 2 of 2" is the position in the list of keys, counted from 1, and 3 is the group
    // asked for. Key 'x' with group 1 is valid, so the check must go through the whole list.
    EXPECT_EQ(reasonOf([&] {
        (void)dictionaryByMatchingRegex(subject, "(a)(b)", { { "x", 1 }, { "y", 3 } });
    }),
        "NSInvalidArgumentException: *** -[NSString "
        "dictionaryByMatchingRegex:options:range:error:withKeys:forCaptures:count:]: The capture argument 3 (capture 2 "
        "of 2) for key 'y' is not valid.");
    std::string mutableSubject = subject;
    // { 2, 5 } ends at 7, one past the text. There is an "a" at 3 inside the range, so the
    // unchanged text below shows that the check comes before any replacing.
    EXPECT_EQ(reasonOf([&] {
        (void)replaceOccurrencesOfRegex(mutableSubject, "a", "x", 0, { 2, 5 });
    }),
        "NSRangeException: *** -[NSMutableString replaceOccurrencesOfRegex:withString:options:range:error:]: Range or "
        "index out of bounds.");
    EXPECT_EQ(mutableSubject, subject);
}

TEST(RegexEngine, EmptyRangeAtTheEndSearchesAnEmptyText)
{
    // The anchors see the range as a text of its own, so both match at its empty start, yet the
    // location found is counted in the whole string.
    EXPECT_EQ(rangeOfRegex("abc", "^$", 0, { 3, 0 }), (ns::Range { 3, 0 }));
    // The "c" at 2 lies before the range and must not be found.
    EXPECT_EQ(rangeOfRegex("abc", "c", 0, { 3, 0 }), ns::NotFoundRange);
    // The result is the replaced text of the range, here an empty string; it is neither "abc" nor
    // an empty optional.
    EXPECT_EQ(stringByReplacingOccurrencesOfRegex("abc", "x", "y", 0, { 3, 0 }), "");
}

// A subject changed in place keeps its address and length; only its content tells it apart.
TEST(RegexEngine, SubjectChangedInPlaceWithTheSameLengthIsBoundAfresh)
{
    std::string subject(6000, 'a');
    EXPECT_FALSE(isMatchedByRegex(subject, "b"));
    const char* before = subject.data();
    subject[3000] = 'b';
    // Guards the premise of the test: had the assignment moved the storage, the next match would
    // prove nothing about a subject at the same address.
    ASSERT_EQ(subject.data(), before);
    EXPECT_TRUE(isMatchedByRegex(subject, "b"));
    EXPECT_EQ(rangeOfRegex(subject, "b"), (ns::Range { 3000, 1 }));
    // Takes back the first change and makes another, so a binding left from the previous text
    // would still answer 3000.
    subject[3000] = 'a';
    subject[10] = 'b';
    EXPECT_EQ(rangeOfRegex(subject, "b"), (ns::Range { 10, 1 }));

    // A short subject goes through the other group of conversion buffers.
    std::string small = "hello world";
    EXPECT_EQ(stringByMatching(small, "w\\w+"), "world");
    // Again only one character changes in place; a conversion kept from the previous call would
    // still find "world".
    small[6] = 'W';
    EXPECT_EQ(stringByMatching(small, "w\\w+", RXRegexNoOptions), std::nullopt);
    EXPECT_EQ(stringByMatching(small, "w\\w+", RXRegexCaseless), "World");
}

TEST(RegexEngine, FlushingASubjectForgetsItsBindings)
{
    std::string subject = "one two three";
    EXPECT_EQ(componentsMatchedByRegex(subject, "\\w+")->size(), 3u);
    flushCachedRegexData(subject);
    EXPECT_EQ(componentsMatchedByRegex(subject, "\\w+")->size(), 3u);
    // The return value says whether the cache could be emptied, and the lookup after it confirms
    // that the entry is gone.
    EXPECT_TRUE(lowMemoryWarning()) << "nothing holds the cache";
    EXPECT_EQ(engine().entryNumberForTesting("\\w+", 0), -1);
}

TEST(RegexEngine, MemoryWarningWaitsForARunningOperation)
{
    std::atomic<bool> inside { false }, answered { false }, flushedInside { true };
    std::thread blocker([&] {
        enumerateStringsMatchedByRegex("a", "a", [&](size_t, const std::string*, const ns::Range*, volatile bool*) {
            // Blocks run without the lock: a flush may run meanwhile.
            flushedInside = lowMemoryWarning();
        });
        // Held by hand, the lock stands in for an operation running on another thread.
        std::lock_guard lock(engine().lock());
        // Set only once the lock is held, so the main thread cannot ask too early. The enumeration
        // above, with the flush in its block, is over by then as well.
        inside = true;
        while (!answered)
            std::this_thread::yield();
    });
    while (!inside)
        std::this_thread::yield();
    // An ASSERT that failed here would leave the function before the join, and destroying a
    // joinable std::thread terminates the process.
    EXPECT_FALSE(lowMemoryWarning()) << "another operation holds the cache";
    answered = true;
    // The lock is released when the thread's function ends, so the last lowMemoryWarning may
    // succeed only after this join.
    blocker.join();
    EXPECT_TRUE(flushedInside);
    EXPECT_TRUE(lowMemoryWarning());
}

// The platform's memory warning empties the cache, waiting (0.1 s at a time) for an operation
// that holds it.
TEST(RegexEngine, MemoryWarningNotificationRetriesUntilTheCacheIsFree)
{
    ns::TestEnvironment environment;
    ASSERT_TRUE(isRegexValid("cached"));
    std::atomic<bool> holding { false }, release { false };
    std::thread holder([&] {
        std::lock_guard lock(engine().lock());
        holding = true;
        while (!release)
            std::this_thread::yield();
    });
    while (!holding)
        std::this_thread::yield();
    // Posted while the other thread holds the lock. If the handler waited for the lock during this
    // call, release would never be set and the test would hang.
    ns::NotificationCenter::defaultCenter().post("UIApplicationDidReceiveMemoryWarningNotification");
    release = true;
    holder.join();
    // The lock is free by now, but the retry is not due until time advances, so the entry is still
    // there.
    EXPECT_NE(engine().entryNumberForTesting("cached", 0), -1) << "not flushed while the cache was held";
    environment.advance(0.1);
    EXPECT_EQ(engine().entryNumberForTesting("cached", 0), -1);
}

TEST(RegexEngine, CatastrophicBacktrackingEndsWithTheTimeLimit)
{
    std::string subject(64, 'a');
    subject += 'b';
    // A failure during the match raises from this call, whereas an expression that does not
    // compile just gives false, as the next test checks with its deep nesting.
    try {
        (void)isMatchedByRegex(subject, "(a+)+$");
        FAIL() << "expected the time limit to end the match";
    } catch (const ns::Exception& e) {
        EXPECT_EQ(e.name(), RXICURegexException);
        EXPECT_EQ(e.userInfo()[RXICURegexErrorCodeErrorKey].integerValue(), U_REGEX_TIME_OUT);
        EXPECT_EQ(e.reason(),
            "*** -[NSString isMatchedByRegex:options:inRange:error:]: ICU regular expression error #"
                + std::to_string(U_REGEX_TIME_OUT) + ", U_REGEX_TIME_OUT.");
    }
    // The cache is usable afterwards.
    EXPECT_TRUE(isMatchedByRegex("aaa", "(a+)+$"));
}

TEST(RegexEngine, HugeRepetitionsAndDeepNestingFailCleanly)
{
    ns::Error error;
    EXPECT_FALSE(isRegexValid("a{99999999999}", 0, &error));
    EXPECT_EQ(error.code(), U_REGEX_NUMBER_TOO_BIG);

    // ICU refuses nesting this deep when compiling, with an error rather than a crash.
    std::string deep = std::string(20000, '(') + "a" + std::string(20000, ')');
    EXPECT_EQ(captureCountForRegex(deep, 0, &error), -1);
    // Only the domain is checked, which leaves open the code that ICU reports for the nesting.
    EXPECT_EQ(error.domain(), RXICURegexErrorDomain);
    EXPECT_FALSE(isMatchedByRegex("a", deep));

    // A match that needs more backtracking stack than ICU allows fails instead of crashing.
    std::string subject(2000000, 'a');
    try {
        (void)componentsMatchedByRegex(subject, "(?:a|b)*c");
        FAIL() << "expected ICU's stack limit";
    } catch (const ns::Exception& e) {
        EXPECT_EQ(e.name(), RXICURegexException);
        EXPECT_EQ(e.userInfo()[RXICURegexErrorCodeErrorKey].integerValue(), U_REGEX_STACK_OVERFLOW);
    }
}

TEST(RegexEngine, ManyThreadsShareTheCache)
{
    // Filled in before the threads start and only read by them, so it needs no lock.
    struct Work {
        std::string subject;
        std::string regex;
        std::vector<std::string> expected;
    };
    std::vector<Work> work;
    // Seventy subjects share ten expressions, since only the last digit of i goes into the text.
    // Threads with different subjects therefore meet on the same compiled expression.
    for (int i = 0; i < 70; ++i) {
        Work w;
        // For i = 3 the subject begins "w0 w3 课w6 课w9 ". The Chinese characters make positions in
        // UTF-8 differ from those in the converted text.
        for (int j = 0; j < 20; ++j)
            w.subject += "w" + std::to_string(i * j) + (j % 3 ? " 课" : " ");
        w.regex = "w(\\d*" + std::to_string(i % 10) + ")\\b";
        // The expected numbers are worked out without a regex: for i = 3 the products run from 0
        // to 57, and only 3 and 33 end in the digit 3.
        for (int j = 0; j < 20; ++j) {
            std::string number = std::to_string(i * j);
            if (number.back() == char('0' + i % 10))
                w.expected.push_back(number);
        }
        work.push_back(std::move(w));
    }
    std::atomic<int> failures { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value, because the loop changes it while the threads are already
        // running.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                // Thread 1 takes items 13, 20, 27 and so on. Ten steps of 7 make 70, so each
                // thread goes through ten items four times and returns to subjects it has used
                // before.
                const Work& w = work[size_t(t * 13 + round * 7) % work.size()];
                auto found = componentsMatchedByRegex(w.subject, w.regex, 0, RXWholeRange, 1);
                if (!found || *found != w.expected)
                    ++failures;
                // In rounds 0, 10, 20 and 30 the subject's data is dropped, possibly while another
                // thread is working with the same subject.
                if (round % 10 == 0)
                    flushCachedRegexData(w.subject);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
}

} // namespace
