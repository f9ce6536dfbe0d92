// Matching, capturing, splitting and replacing over 1 MB of mixed-script text through the kit's
// regular expressions, next to raw uregex calls that produce the same results (UTF-8 strings) from
// the same text already in UTF-16 and an expression compiled once. The "compiles" counter shows
// that a repeated expression is not compiled again.

#include "kit/regex/RXEngine.h"
#include "kit/regex/RegexLite.h"
#include "ns/String.h"

#include <benchmark/benchmark.h>
#include <unicode/uregex.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// About 1 MB of ASCII words, Chinese, accented Latin, emoji, numbers and mail addresses.
const std::string& mixedText()
{
    static const std::string text = [] {
        // The piece with escapes holds an e followed by a combining accent and then a precomposed
        // é, so both spellings occur in the text.
        const char* pieces[] = { "timetable ", "课程表 ", "第3节课 ", "déjà-vu ", "😀 ", "room 101 ", "ann@school.com ",
            "Ελληνικά ", "math ", "学期 2026 ", "e\xcc\x81t\xc3\xa9 ", "\n" };
        std::string out;
        uint32_t seed = 12345;
        while (out.size() < (1u << 20)) {
            // The fixed seed gives the same text in every run, and unsigned overflow simply wraps.
            // The piece is picked from the upper bits because the low bits of such a generator
            // repeat after short cycles. The first turn gives 3554416254, which shifted by 16 is
            // 54236, and 54236 % 12 = 8 selects \"math \".
            seed = seed * 1103515245u + 12345u;
            out += pieces[(seed >> 16) % std::size(pieces)];
        }
        return out;
    }();
    return text;
}

// ICU keeps a pointer to the text it searches and does not copy it, so this string has to outlive
// each RawRegex and must not change. Being static, it does.
const std::u16string& mixedText16()
{
    static const std::u16string text = ns::toUtf16(mixedText());
    return text;
}

// Owns one compiled expression bound to mixedText16(). The offsets ICU reports are UTF-16 units of
// that string, so group() cuts from the same one. The destructor closes the expression, so an
// object must not be copied.
struct RawRegex {
    URegularExpression* regex { nullptr };
    explicit RawRegex(const char* pattern)
    {
        // One status runs through both ICU calls: a call given a failed status does nothing, so
        // the single check at the end covers compiling and setting the text.
        UErrorCode status = U_ZERO_ERROR;
        std::u16string units = ns::toUtf16(pattern);
        regex = uregex_open(reinterpret_cast<const UChar*>(units.data()), int32_t(units.size()), 0, nullptr, &status);
        const std::u16string& text = mixedText16();
        uregex_setText(regex, reinterpret_cast<const UChar*>(text.data()), int32_t(text.size()), &status);
        if (U_FAILURE(status))
            abort();
    }
    ~RawRegex() { uregex_close(regex); }
    std::string group(int g, UErrorCode& status) const
    {
        int32_t start = uregex_start(regex, g, &status);
        int32_t end = uregex_end(regex, g, &status);
        // ICU reports -1 for a group that took no part in the match; it becomes an empty string.
        if (start < 0)
            return std::string();
        return ns::fromUtf16(std::u16string_view(mixedText16()).substr(size_t(start), size_t(end - start)));
    }
};

// Reports how many expressions the shared engine compiled since `before` was read. The benchmark
// library may call a function several times with growing iteration counts, so the run it reports
// can show 0 when an earlier one already compiled the expression.
void countCompiles(benchmark::State& state, uint64_t before)
{
    state.counters["compiles"] = double(rx::Engine::shared().compileCountForTesting() - before);
}

// Breaks at digits: \"第3节课\" gives the two matches \"第\" and \"节课\".
constexpr const char* kHan = "\\p{script=Han}+";
constexpr const char* kMail = "(\\w+)@(\\w+)\\.com";
constexpr const char* kDigits = "\\d+";
// A run of white space is one separator, so the space and line break in \"math \\n\" do not leave
// an empty piece between them.
constexpr const char* kSpace = "\\s+";

void matchOurs(benchmark::State& state)
{
    const std::string& text = mixedText();
    uint64_t before = rx::Engine::shared().compileCountForTesting();
    for (auto _ : state) {
        auto found = componentsMatchedByRegex(text, kHan);
        benchmark::DoNotOptimize(found);
    }
    countCompiles(state, before);
}

void matchICU(benchmark::State& state)
{
    RawRegex raw(kHan);
    for (auto _ : state) {
        UErrorCode status = U_ZERO_ERROR;
        std::vector<std::string> found;
        // The previous turn left the expression at the end of the text; without the reset, later
        // turns would find nothing and time an empty loop.
        uregex_reset(raw.regex, 0, &status);
        while (uregex_findNext(raw.regex, &status))
            found.push_back(raw.group(0, status));
        benchmark::DoNotOptimize(found);
    }
}

void captureOurs(benchmark::State& state)
{
    const std::string& text = mixedText();
    uint64_t before = rx::Engine::shared().compileCountForTesting();
    for (auto _ : state) {
        auto rows = arrayOfCaptureComponentsMatchedByRegex(text, kMail);
        benchmark::DoNotOptimize(rows);
    }
    countCompiles(state, before);
}

void captureICU(benchmark::State& state)
{
    RawRegex raw(kMail);
    for (auto _ : state) {
        UErrorCode status = U_ZERO_ERROR;
        std::vector<std::vector<std::string>> rows;
        uregex_reset(raw.regex, 0, &status);
        // The count leaves out group 0, the whole match. kMail has 2 groups, so the loop below
        // runs from 0 to 2 and fills three strings.
        int32_t groups = uregex_groupCount(raw.regex, &status);
        while (uregex_findNext(raw.regex, &status)) {
            std::vector<std::string> row;
            for (int32_t g = 0; g <= groups; ++g)
                row.push_back(raw.group(g, status));
            rows.push_back(std::move(row));
        }
        benchmark::DoNotOptimize(rows);
    }
}

void splitOurs(benchmark::State& state)
{
    const std::string& text = mixedText();
    uint64_t before = rx::Engine::shared().compileCountForTesting();
    for (auto _ : state) {
        auto pieces = componentsSeparatedByRegex(text, kSpace);
        benchmark::DoNotOptimize(pieces);
    }
    countCompiles(state, before);
}

void splitICU(benchmark::State& state)
{
    RawRegex raw(kSpace);
    const std::u16string& text = mixedText16();
    for (auto _ : state) {
        UErrorCode status = U_ZERO_ERROR;
        std::vector<std::string> pieces;
        uregex_reset(raw.regex, 0, &status);
        // `previous` is the end of the last separator, and each match closes the piece that began
        // there. In \"math room 101 \" the separators start at 4, 9 and 13, which gives \"math\",
        // \"room\" and \"101\" and leaves `previous` at 14.
        int32_t previous = 0;
        while (uregex_findNext(raw.regex, &status)) {
            int32_t start = uregex_start(raw.regex, 0, &status);
            pieces.push_back(
                ns::fromUtf16(std::u16string_view(text).substr(size_t(previous), size_t(start - previous))));
            previous = uregex_end(raw.regex, 0, &status);
        }
        // Text after the last separator is the final piece. If the text ends with a separator, no
        // empty piece is added.
        if (size_t(previous) < text.size())
            pieces.push_back(ns::fromUtf16(std::u16string_view(text).substr(size_t(previous))));
        benchmark::DoNotOptimize(pieces);
    }
}

void replaceOurs(benchmark::State& state)
{
    const std::string& text = mixedText();
    uint64_t before = rx::Engine::shared().compileCountForTesting();
    for (auto _ : state) {
        auto replaced = stringByReplacingOccurrencesOfRegex(text, kDigits, "<$0>");
        benchmark::DoNotOptimize(replaced);
    }
    countCompiles(state, before);
}

void replaceICU(benchmark::State& state)
{
    RawRegex raw(kDigits);
    std::u16string replacement = u"<$0>";
    const std::u16string& text = mixedText16();
    for (auto _ : state) {
        UErrorCode status = U_ZERO_ERROR;
        // Each number grows by two units, \"101\" to \"<101>\". The piece that grows most in
        // proportion is \"第3节课 \", from 5 units to 7, so half as much again is enough for this
        // text. No reset is needed, because uregex_replaceAll starts from the beginning by itself.
        std::u16string output(text.size() + text.size() / 2 + 16, u'\0');
        int32_t length = uregex_replaceAll(raw.regex, reinterpret_cast<const UChar*>(replacement.data()),
            int32_t(replacement.size()), reinterpret_cast<UChar*>(output.data()), int32_t(output.size()), &status);
        // On overflow ICU still returns the full length, which sizes the second attempt exactly.
        // The status must be cleared first, or the second call would do nothing.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            status = U_ZERO_ERROR;
            output.assign(size_t(length), u'\0');
            length = uregex_replaceAll(raw.regex, reinterpret_cast<const UChar*>(replacement.data()),
                int32_t(replacement.size()), reinterpret_cast<UChar*>(output.data()), int32_t(output.size()), &status);
        }
        std::string replaced = ns::fromUtf16(std::u16string_view(output).substr(0, size_t(length)));
        benchmark::DoNotOptimize(replaced);
    }
}

// A first-match query whose match lies at the end: the whole text is searched each time.
void findOurs(benchmark::State& state)
{
    std::string text = mixedText() + "needle42";
    uint64_t before = rx::Engine::shared().compileCountForTesting();
    // Ranges count UTF-16 units, not the bytes of the UTF-8 string.
    size_t length = ns::utf16Length(text);
    size_t turn = 0;
    for (auto _ : state) {
        // Two ranges in turn, so the answer is not served from the last search.
        size_t start = turn++ % 2;
        auto range = rangeOfRegex(text, "needle\\d+", 0, { start, length - start });
        benchmark::DoNotOptimize(range);
    }
    countCompiles(state, before);
}

void findICU(benchmark::State& state)
{
    // The text differs from mixedText16(), so RawRegex does not fit here and the expression is
    // opened by hand. ICU points into this local string, which must stay unchanged until
    // uregex_close.
    std::u16string text = mixedText16() + u"needle42";
    UErrorCode status = U_ZERO_ERROR;
    std::u16string pattern = u"needle\\d+";
    URegularExpression* regex
        = uregex_open(reinterpret_cast<const UChar*>(pattern.data()), int32_t(pattern.size()), 0, nullptr, &status);
    uregex_setText(regex, reinterpret_cast<const UChar*>(text.data()), int32_t(text.size()), &status);
    int32_t turn = 0;
    for (auto _ : state) {
        // The search starts at unit 0 and 1 in turn, as in findOurs, and each call begins afresh
        // from the index given.
        bool found = uregex_find(regex, turn++ % 2, &status);
        int32_t start = found ? uregex_start(regex, 0, &status) : -1;
        benchmark::DoNotOptimize(start);
    }
    uregex_close(regex);
}

} // namespace

BENCHMARK(matchOurs)->Name("regex/match-han/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(matchICU)->Name("regex/match-han/icu")->Unit(benchmark::kMillisecond);
BENCHMARK(captureOurs)->Name("regex/capture-mail/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(captureICU)->Name("regex/capture-mail/icu")->Unit(benchmark::kMillisecond);
BENCHMARK(splitOurs)->Name("regex/split-space/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(splitICU)->Name("regex/split-space/icu")->Unit(benchmark::kMillisecond);
BENCHMARK(replaceOurs)->Name("regex/replace-digits/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(replaceICU)->Name("regex/replace-digits/icu")->Unit(benchmark::kMillisecond);
BENCHMARK(findOurs)->Name("regex/find-last/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(findICU)->Name("regex/find-last/icu")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
