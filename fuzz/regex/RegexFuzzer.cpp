// Hostile expressions, subjects and replacements into the kit's regular expressions. Input: one
// byte of options, then the expression, the subject and the replacement separated by NUL bytes.
// Besides "no crash", the only exception allowed out is ICU's own failure (its time limit or
// backtracking stack) as "RXICURegexException", and the operations agree with each other: every way
// of counting the matches gives one number, and replacing every match by itself gives the subject.

#include "kit/regex/RegexLite.h"
#include "ns/String.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr RXRegexOptions kFuzzedOptions = RXRegexCaseless | RXRegexComments | RXRegexMultiline
    | RXRegexIgnoreMetacharacters | RXRegexDotAll | RXRegexUnicodeWordBoundaries;

std::string_view nextField(std::string_view& rest)
{
    size_t end = rest.find('\0');
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return field;
}

std::string normalized(std::string_view text) { return ns::fromUtf16(ns::toUtf16(text)); }

void check(RXRegexOptions options, std::string_view regex, std::string_view subject, std::string_view replacement)
{
    ns::Error error;
    int groups = captureCountForRegex(regex, options, &error);
    if (groups < 0) {
        if (error.domain() != RXICURegexErrorDomain)
            abort();
        if (componentsMatchedByRegex(subject, regex, options, RXWholeRange, 0, &error))
            abort();
        return;
    }
    auto matches = componentsMatchedByRegex(subject, regex, options);
    if (!matches)
        abort();
    size_t calls = 0;
    if (!enumerateStringsMatchedByRegex(
            subject, regex,
            [&](size_t count, const std::string*, const ns::Range*, volatile bool*) {
                if (count != size_t(groups) + 1)
                    abort();
                ++calls;
            },
            options))
        abort();
    if (calls != matches->size())
        abort();
    std::string copy(subject);
    int replaced = replaceOccurrencesOfRegex(copy, regex, replacement, options);
    if (replaced < 0 || size_t(replaced) != matches->size())
        abort();
    auto same = stringByReplacingOccurrencesOfRegex(subject, regex, "$0", options);
    if (!same || normalized(*same) != normalized(subject))
        abort();
    (void)componentsSeparatedByRegex(subject, regex, options);
    (void)arrayOfCaptureComponentsMatchedByRegex(subject, regex, options);
    if (groups >= 1)
        (void)arrayOfDictionariesByMatchingRegex(subject, regex, { { "g", 1 } }, options);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    RXRegexOptions options = data[0] & kFuzzedOptions;
    if (data[0] & 1)
        options |= RXRegexUnicodeWordBoundaries;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string_view regex = nextField(rest);
    std::string_view subject = nextField(rest);
    std::string_view replacement = nextField(rest);
    try {
        check(options, regex, subject, replacement);
    } catch (const ns::Exception& e) {
        if (e.name() != RXICURegexException)
            abort();
    }
    return 0;
}
