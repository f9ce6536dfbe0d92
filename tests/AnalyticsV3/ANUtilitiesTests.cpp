/*
 * Checks the small helpers that a hit passes through between an API call and its request: text
 * encoding, hashing, device facts, exception descriptions, field dictionaries, usage letters,
 * compression and the wire format. Where another implementation exists, Python computes the
 * expected value at run time, so an error would have to be made twice to go unnoticed. Fixed
 * literals cover edge cases such as empty, damaged or oversized input. Most helpers are static
 * functions without a fixture; cases that read the log create one first, and the usage-letter case
 * needs a process of its own because the letters are shared by all threads.
 */
#include "Analytics/ANCompressionUtil.h"
#include "Analytics/ANDictionaryBuilder.h"
#include "Analytics/ANExceptionHandler.h"
#include "Analytics/ANHitUtil.h"
#include "Analytics/ANReachabilityChecker.h"
#include "Analytics/ANRequestBuilder.h"
#include "Analytics/ANStringUtil.h"
#include "Analytics/ANUsageTracker.h"
#include "AnalyticsTestSupport.h"
#include "kit/QVDeviceTraits.h"
#include "ns/Format.h"
#include "ns/JSONSerialization.h"
#include "ns/String.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

// Python's own quote_plus and parse_qsl are the oracles of the query encoding.
TEST(ANStringUtil, PercentEncodingAgreesWithPython)
{
    const std::vector<std::string> samples { "a b&c'd", "x+y=z", "日本語 ~-._", "100%", "\xF0\x9F\x98\x80/?#[]@!$", "",
        "tab\tnewline\n" };
    // Samples are joined with the record separator because they contain tabs and newlines
    // themselves. It follows each sample, the last one too, so the script drops the final empty
    // piece and the empty sample still keeps its place.
    std::string input;
    for (const auto& s : samples)
        input += s + '\x1e';
    auto out = test::python(R"(import sys, urllib.parse
for s in sys.stdin.read().split('\x1e')[:-1]:
    print(urllib.parse.quote_plus(s, safe='-._~'))
)",
        {}, input);
    // Splitting on newlines works since a newline inside a sample comes back as %0A: one line of
    // output is one sample.
    auto expected = ns::componentsSeparatedByString(out, "\n");
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(samples[i]);
        EXPECT_EQ(ANStringUtil::percentEncode(samples[i]), expected[i]);
    }
    // One literal in addition to the oracle: the space becomes a plus, "&" becomes %26 and the
    // apostrophe %27.
    EXPECT_EQ(ANStringUtil::percentEncode("a b&c'd"), "a+b%26c%27d");
}

TEST(ANStringUtil, QueryDecodingAgreesWithPython)
{
    // The queries cover a key without "=", a value that itself contains "=", a repeated key and
    // empty pairs. "k=v=w&k=second" splits at the first "=" and then ends with "second", as the
    // later pair replaces the earlier one.
    const std::vector<std::string> queries { "a=1&b&c=x%20y+z", "k=v=w&k=second", "&&x=%E2%82%AC",
        "utm_source=news&gclid=42" };
    for (const auto& query : queries) {
        SCOPED_TRACE(query);
        auto out = test::python(R"(import sys, json, urllib.parse
d = {}
for k, v in urllib.parse.parse_qsl(sys.argv[1], keep_blank_values=True):
    d[k] = v
print(json.dumps(d))
)",
            { query });
        auto expected = ns::JSONSerialization::JSONObjectWithBytes(out);
        ASSERT_TRUE(expected.hasValue());
        auto decoded = ANStringUtil::decodeParametersFromQuery(query);
        for (const auto& [key, value] : expected->dictionary())
            EXPECT_EQ(decoded.get(key).stringValue(), value.stringValue()) << key;
    }
    // A bare key reads as an empty value; an escape that is not UTF-8 keeps its text and never
    // loses the other pairs.
    auto odd = ANStringUtil::decodeParametersFromQuery("a=%FF&b=2&c");
    EXPECT_EQ(odd.get("a").string(), "%FF");
    EXPECT_EQ(odd.get("b").string(), "2");
    EXPECT_EQ(odd.get("c").string(), "");
    // Decoding a single text reports the failure; it is the query decoder that falls back to the
    // raw text.
    EXPECT_EQ(ANStringUtil::percentDecode("%FF"), std::nullopt);
}

TEST(ANStringUtil, NumbersAndAddresses)
{
    struct Case {
        int64_t micros;
        const char* text;
    };
    // Amounts are millionths, written without trailing zeros and without a zero before the point:
    // -250000 gives "-.25". INT64_MIN is there because its positive counterpart does not fit in an
    // int64_t, so simply negating it would overflow.
    for (auto c : { Case { 1500000, "1.5" }, Case { -250000, "-.25" }, Case { 3000000, "3" }, Case { 1, ".000001" },
             Case { INT64_MIN, "-9223372036854.775808" } }) {
        SCOPED_TRACE(c.micros);
        EXPECT_EQ(ANStringUtil::currencyMicrosString(c.micros), c.text);
    }
    // The second argument is the largest number of decimals, not a fixed one: 2.0 with three
    // allowed is "2", and 2.6 with none is rounded to "3", not cut to "2".
    EXPECT_EQ(ANStringUtil::decimalString(2.0, 3), "2");
    EXPECT_EQ(ANStringUtil::decimalString(2.5, 3), "2.5");
    EXPECT_EQ(ANStringUtil::decimalString(2.6, 0), "3");
    // Only the first question mark separates the parameters; a later one is part of a value.
    EXPECT_EQ(ANStringUtil::urlParams("a?b=1?c"), "b=1?c");
    EXPECT_EQ(ANStringUtil::urlParams("abc"), "");
    EXPECT_EQ(ANStringUtil::trim(" \n id \t"), "id");
    EXPECT_EQ(ANStringUtil::stripLeadingAmpersand("&cd"), "cd");
    // Text that is no address gives no dictionary at all, which differs from an address without
    // parameters.
    EXPECT_FALSE(ANStringUtil::decodeParametersFromUrl("not an address"));
    EXPECT_EQ(ANStringUtil::decodeParametersFromUrl("http://h/p?x=1")->get("x").string(), "1");
}

// The hash, written out independently in Python, over texts with combining marks and surrogates.
TEST(ANHitUtil, HashAgreesWithAnIndependentImplementation)
{
    const std::vector<std::string> samples { "a", "35009a79-1a05-49d7-b876-2b884d0f825b", "e\xCC\x81t\xC3\xA9",
        "\xF0\x9F\x98\x80x", "client" };
    // The hash runs from the last character to the first and uses only the first UTF-16 unit of
    // each: the high surrogate for the emoji, the bare "e" for an e with a combining accent.
    for (const auto& sample : samples) {
        SCOPED_TRACE(sample);
        // Every sample's composed sequences begin with their first code point, so the oracle walks
        // base characters (combining marks join the character before them).
        auto out = test::python(R"(import sys, unicodedata
s = sys.argv[1]
clusters = []
for ch in s:
    if clusters and unicodedata.combining(ch):
        clusters[-1] += ch
    else:
        clusters.append(ch)
h = 0
for c in reversed(clusters):
    u = c.encode('utf-16-le')
    c0 = u[0] | (u[1] << 8)
    h = ((h << 6) & 0xFFFFFFF) + c0 + (c0 << 14)
    h ^= (h >> 21) & 0x7F
print(h)
)",
            { sample });
        EXPECT_EQ(std::to_string(ANHitUtil::gaHash(sample)), ns::trimmingWhitespaceAndNewlines(out));
    }
    // The loop alone would leave 0 for an empty text, so 1 is a case of its own.
    EXPECT_EQ(ANHitUtil::gaHash(""), 1u);
    // Worked by hand: "a" is 97, and 97 + (97 << 14) = 97 + 1589248 = 1589345. That is below 2^21,
    // so the final shift and xor change nothing.
    EXPECT_EQ(ANHitUtil::gaHash("a"), 1589345u);
}

TEST(ANHitUtil, DeviceFacts)
{
    // With no preferred language the answer falls back to "en"; otherwise the first entry counts,
    // in lower case.
    EXPECT_EQ(ANHitUtil::systemLanguageFromLanguages({}), "en");
    EXPECT_EQ(ANHitUtil::systemLanguageFromLanguages({ "zh-Hans", "en" }), "zh-hans");
    EXPECT_EQ(ANHitUtil::systemCountryFromLocale("en_US"), "us");
    // A locale without a region has no country, which is reported as absent and not as an empty
    // text.
    EXPECT_EQ(ANHitUtil::systemCountryFromLocale("fr"), std::nullopt);
    EXPECT_EQ(ANHitUtil::userAgentString("Analytics", "3.03c", "iPhone", "iPhone OS", "7.1", "en", "us"),
        "Analytics/3.03c (iPhone; U; CPU iPhone OS 7.1 like Mac OS X; en-us)");
    auto id = ANHitUtil::generateClientId();
    // The textual form of a UUID: 32 hexadecimal digits and four hyphens, expected in lower case.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id, ns::lowercaseString(id));
    EXPECT_EQ(ANHitUtil::millisecondsElapsed(ns::Date(10), ns::Date(12.5)), 2500);
}

// The hits' device facts are the device's, as the legacy hits have them: the model, system and
// screen in points, each side cut to whole points.
TEST(ANHitUtil, DeviceFactsAreTheDevices)
{
    // The traits are shared by the whole process. The guard saves them when it is constructed and
    // puts them back in its destructor, so later tests see the old device even if this one leaves
    // early.
    struct Guard {
        QVDeviceTraits previous { QVDeviceTraits::current() };
        ~Guard() { QVDeviceTraits::setCurrent(previous); }
    } guard;
    struct Case {
        const char* model;
        const char* version;
        double width, height;
        const char* resolution;
    };
    const Case cases[] = {
        { "iPad", "7.1", 768.9, 1024.0, "768x1024" },
        { "iPhone", "6.1.3", 320, 480, "320x480" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.model);
        QVDeviceTraits traits;
        traits.model = c.model;
        traits.systemVersion = c.version;
        traits.screenWidth = c.width;
        traits.screenHeight = c.height;
        QVDeviceTraits::setCurrent(traits);
        EXPECT_EQ(ANHitUtil::systemScreenResolution(), c.resolution);
        // Only the beginning is compared, because the language and country that follow depend on
        // the machine running the test.
        EXPECT_TRUE(ns::hasPrefix(ANHitUtil::userAgentString(),
            ns::format("Analytics/3.03c (%s; U; CPU iPhone OS %s like Mac OS X; ", c.model, c.version)))
            << ANHitUtil::userAgentString();
    }
}

// A frame is read as index, image, address and symbol, with an optional offset after the symbol.
// Fewer than four pieces give no symbol, and neither does the frame of NSException's own raise
// method.
TEST(ANExceptionParser, StackFrames)
{
    struct Case {
        const char* line;
        std::optional<std::string> symbol;
    };
    for (const auto& c : std::vector<Case> {
             { "3   Foundation   0x1000 -[NSObject foo] + 12", "-[NSObject foo]" },
             { "4   libsystem_c.dylib   0x2000 abort + 92", "abort" },
             { "1   CoreFoundation   0x3000 +[NSException raise:format:] + 100", std::nullopt },
             // Four pieces: no offset, and nothing read past the last piece.
             { "5   Veltrane   0x4000 main", "main" },
             { "6 x 0x1", std::nullopt },
             { "", std::nullopt },
         }) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ANExceptionParser::symbolFromStackFrame(c.line), c.symbol);
    }
}

TEST(ANExceptionParser, DescriptionIsCutWithoutSplittingASurrogatePair)
{
    // The first two frames are missing from the expected text: the trace starts at the third,
    // "method0". The 40 further frames make the text far longer than 150 units, so it has to be
    // cut.
    std::vector<std::string> stack { "0 a 0x0 first + 1", "1 a 0x0 second + 1" };
    for (int i = 0; i < 40; ++i)
        stack.push_back(ns::format("%d App 0x%x -[Cls method%d] + 4", i + 2, i, i));
    auto text = ANExceptionParser::exceptionDescription("Boom", stack, 150);
    EXPECT_TRUE(ns::hasPrefix(text, "Boom\nTrace:\n-[Cls method0]\n-[Cls method1]"));
    EXPECT_EQ(ns::utf16Length(text), 150u);

    // A name of emoji (two UTF-16 units each): 149 units fit 74 of them, never half of the 75th.
    std::string emoji;
    // 80 emoji make 160 units, enough to exceed the limit of 149; an odd limit falls in the middle
    // of a pair.
    for (int i = 0; i < 80; ++i)
        emoji += "\xF0\x9F\x98\x80";
    auto cut = ANExceptionParser::exceptionDescription(emoji, {}, 149);
    EXPECT_TRUE(ns::isValidUtf8(cut));
    EXPECT_EQ(ns::utf16Length(cut), 148u);
    // A limit of zero does not cut the name away. With just two frames nothing is left for a
    // trace, so its heading is missing too.
    EXPECT_EQ(ANExceptionParser::exceptionDescription("Name", { "x", "y" }, 0), "Name");
}

TEST(ANDictionaryBuilder, Factories)
{
    auto event = ANDictionaryBuilder::createEventWithCategory("App", "version", std::nullopt, ns::Value(-1))->build();
    EXPECT_EQ(event.get("&t").string(), "event");
    EXPECT_EQ(event.get("&ev").string(), "-1");
    // An omitted label is stored as a null entry, not left out; contains() tells the two apart.
    EXPECT_TRUE(event.contains("&el") && event.get("&el").isNull());
    auto noValue = ANDictionaryBuilder::createEventWithCategory("a", "b", "c", ns::Value())->build();
    EXPECT_TRUE(noValue.get("&ev").isNull());
    auto item = ANDictionaryBuilder::createItemWithTransactionId(
        "T1", "Pen", "SKU", "Office", ns::Value(2.5), ns::Value(3), "EUR")
                    ->build();
    // Numbers are stored as text, without needless decimals, and a true flag becomes "1".
    EXPECT_EQ(item.get("&ip").string(), "2.5");
    EXPECT_EQ(item.get("&iq").string(), "3");
    auto exception = ANDictionaryBuilder::createExceptionWithDescription("d", ns::Value(true))->build();
    EXPECT_EQ(exception.get("&exf").string(), "1");

    ANDictionaryBuilder builder;
    // A bare query is accepted as well as a full address. Campaign fields it does not mention are
    // set to null, as the loop below checks.
    builder.setCampaignParametersFromUrl("utm_source=news&gclid=42");
    EXPECT_EQ(builder.get("&cs"), "news");
    EXPECT_EQ(builder.get("&gclid"), "42");
    for (const char* field : { "&dclid", "&gmob_t", "&cm", "&cn", "&ck", "&cc", "&ci" })
        EXPECT_TRUE(builder.parameters().get(field).isNull() && builder.parameters().contains(field)) << field;
    // A second call replaces the whole campaign instead of merging: the source set before is gone,
    // since this address does not name one.
    builder.setCampaignParametersFromUrl("http://x/?utm_medium=mail");
    EXPECT_EQ(builder.get("&cm"), "mail");
    EXPECT_EQ(builder.get("&cs"), std::nullopt);
    EXPECT_EQ(ANFields::customDimensionForIndex(3), "&cd3");
    EXPECT_EQ(ANFields::customMetricForIndex(12), "&cm12");
    EXPECT_EQ(ANFields::contentGroupForIndex(1), "&cg1");
}

TEST(ANDictionaryBuilder, WarnsAboutValuesThatAreNotText)
{
    antest::AnalyticsFixture fixture;
    ANDictionaryBuilder builder;
    ns::Dictionary fields;
    fields.set("&a", "x");
    // The number is refused with a warning and never stored, whereas the null below is accepted
    // silently. The count of one for "Unexpected" covers both.
    fields.set("&b", 7);
    fields.set("&c", ns::Value());
    builder.setAll(fields);
    EXPECT_EQ(builder.get("&a"), "x");
    EXPECT_FALSE(builder.parameters().contains("&b"));
    EXPECT_EQ(builder.get("&c"), std::nullopt);
    EXPECT_EQ(fixture.logger().count("Unexpected value type: NSNumber"), 1u);
    EXPECT_EQ(fixture.logger().count("Unexpected"), 1u);
    // The value comes first and the key second, so it is the missing key that is refused here.
    builder.an_set("v", std::nullopt);
    EXPECT_EQ(fixture.logger().count("nil key not allowed in setString"), 1u);
}

// Threads record letters while some of them also read the sequence, and each reading empties it.
// If recording and reading are atomic, the letters from all readings add up to exactly the number
// of calls.
TEST(ANUsageTracker, LettersFromManyThreadsAreNeitherLostNorTorn)
{
    if (!test::runInOwnProcess())
        return;
    (void)ANUsageTracker::getUsageSequence();
    constexpr int kThreads = 8;
    constexpr int kCalls = 2000;
    std::vector<std::thread> threads;
    std::atomic<size_t> taken { 0 };
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                ANUsageTracker::trackAction(t % 2 ? "send:" : "dispatch");
                // Twenty times per thread, so readings fall between other threads' recordings.
                if (i % 100 == 0) {
                    auto sequence = ANUsageTracker::getUsageSequence();
                    // A sequence that is not empty starts with a dot, which is not a letter and is
                    // taken off. The empty one is handled apart, as 0 - 1 would wrap around in an
                    // unsigned size.
                    taken += sequence.empty() ? 0 : sequence.size() - 1;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Picks up what was recorded after the last reading inside the threads; it has to follow the
    // joins, or letters could still be added.
    auto rest = ANUsageTracker::getUsageSequence();
    taken += rest.empty() ? 0 : rest.size() - 1;
    // 8 threads with 2000 calls each: 16000 letters, none lost and none counted twice.
    EXPECT_EQ(taken.load(), size_t(kThreads * kCalls));
    EXPECT_EQ(ANUsageTracker::getUsageSequence(), "");
    ANUsageTracker instance;
    instance.trackInstanceAction("send:");
    instance.trackInstanceAction("get:");
    ANUsageTracker::trackAction("dispatch");
    // A name that is not known leaves no letter, so four calls give only three letters below.
    ANUsageTracker::trackAction("not a selector");
    // An instance reports its own actions together with the shared ones, without the leading dot,
    // and is empty after the reading.
    EXPECT_EQ(instance.getUsage(), "JLs");
    EXPECT_EQ(instance.getUsage(), "");
}

TEST(ANCompressionUtil, GzipAndDeflateReadBackWithPython)
{
    std::string payload;
    for (int i = 0; i < 200; ++i)
        payload += ns::format("v=1&t=event&ec=cat%d&ea=act&cid=35009a79\n", i);
    auto data = ns::Data::fromString(payload);
    auto gz = ANCompressionUtil::gzip(data);
    auto zl = ANCompressionUtil::deflate(data);
    ASSERT_TRUE(gz && zl);
    // A gzip stream starts with the bytes 1F 8B, a zlib stream with 78 for the usual 32 KB window.
    EXPECT_EQ(gz->bytes()[0], 0x1F);
    EXPECT_EQ(gz->bytes()[1], 0x8B);
    EXPECT_EQ(zl->bytes()[0], 0x78);
    test::TempDir dir;
    test::writeFile(dir / "gz", gz->toString());
    test::writeFile(dir / "zl", zl->toString());
    // Python writes the text only if both files decompress to the same bytes and the word "differ"
    // otherwise, so one comparison covers both formats.
    auto out = test::python("import gzip, zlib, sys\n"
                            "a = gzip.decompress(open(sys.argv[1], 'rb').read())\n"
                            "b = zlib.decompress(open(sys.argv[2], 'rb').read())\n"
                            "sys.stdout.write((a == b and a.decode()) or 'differ')",
        { (dir / "gz").string(), (dir / "zl").string() });
    EXPECT_EQ(out, payload);
    // The same function reads both formats; raw streams have no header to recognise them by and
    // need rawInflate().
    EXPECT_EQ(ANCompressionUtil::inflate(*gz)->toString(), payload);
    EXPECT_EQ(ANCompressionUtil::inflate(*zl)->toString(), payload);
    EXPECT_EQ(ANCompressionUtil::rawInflate(*ANCompressionUtil::rawDeflate(data, 9))->toString(), payload);
    // Empty input gives no result rather than an empty stream. The request builder's plain body
    // for an empty payload, checked further down, matches this.
    EXPECT_FALSE(ANCompressionUtil::gzip(ns::Data()));
    EXPECT_FALSE(ANCompressionUtil::inflate(ns::Data()));
}

TEST(ANCompressionUtil, DamagedStreamsAnswerNothing)
{
    auto gz = *ANCompressionUtil::gzip(ns::Data::fromString(std::string(5000, 'x')));
    // Half a stream: what could be decompressed up to the break is not returned as if it were the
    // whole.
    auto truncated = gz.subdata(0, gz.length() / 2);
    EXPECT_FALSE(ANCompressionUtil::inflate(truncated));
    auto trailing = gz;
    // The stream itself is intact here, but bytes left over after its end make the whole input
    // invalid.
    trailing.append("junk");
    EXPECT_FALSE(ANCompressionUtil::inflate(trailing));
    auto flipped = gz;
    // The fixed gzip header takes ten bytes, so byte 12 lies behind it and the damage is not a
    // mere wrong header.
    flipped.mutableBytes()[12] ^= 0xFF;
    EXPECT_FALSE(ANCompressionUtil::inflate(flipped));
    EXPECT_FALSE(ANCompressionUtil::inflate(ns::Data::fromString("not compressed at all")));
}

// The table reads as a rule. Without bit 2 the status is 1; with it, 2, or 3 if bit 1 << 18 is set
// too. Bit 4 takes the status back to 1 unless 8 or 32 accompanies it, and 16 undoes the effect of
// 8.
TEST(ANReachabilityChecker, Statuses)
{
    struct Case {
        uint32_t flags;
        int status;
    };
    for (auto c : { Case { 0, 1 }, Case { 2, 2 }, Case { 2 | (1u << 18), 3 }, Case { 2 | 4, 1 }, Case { 2 | 4 | 8, 2 },
             Case { 2 | 4 | 8 | 16, 1 }, Case { 2 | 4 | 32, 2 } }) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(ANReachabilityChecker::statusForFlags(c.flags), c.status);
    }
    antest::AnalyticsFixture fixture;
    // An empty host is refused before there is anything to watch: no checker, one line in the log.
    EXPECT_FALSE(ANReachabilityChecker::create({}, ""));
    EXPECT_EQ(fixture.logger().count("Invalid host specified."), 1u);
}

TEST(ANRequestBuilder, WireFormat)
{
    ANRequestBuilder builder;
    ANHitRecord hit;
    // The hit time travels in whole milliseconds: 1400000000.123 seconds become ht=1400000000123.
    hit.timestamp = ns::Date::fromTimeIntervalSince1970(1400000000.123);
    hit.parameters.set("&t", "event");
    hit.parameters.set("&z", "42");
    // Three ways to have no value: an empty text leaves the bare key "_u", a null is left out, and
    // a key without an ampersand, such as "anVersion", never goes on the wire at all.
    hit.parameters.set("&_u", "");
    hit.parameters.set("&el", ns::Value());
    hit.parameters.set("anVersion", "3.03c");
    hit.parameters.set("useSecure", "0");
    hit.parameters.set("&ec", "a b+c");
    auto wire = builder.parametersForHit(hit);
    // The queue time follows the hit time when the hit waited; "z" is always last.
    auto expectedPrefix = std::string("t=event&_u&ec=a+b%2Bc&ht=1400000000123");
    EXPECT_TRUE(ns::hasPrefix(wire, expectedPrefix)) << wire;
    EXPECT_TRUE(ns::hasSuffix(wire, "&z=42")) << wire;
    // Only the presence of the queue time is checked, since its value depends on when the test
    // runs.
    EXPECT_NE(wire.find("&qt="), std::string::npos);

    auto get = builder.requestGetUrl("http://127.0.0.1/collect", "v=1");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->url(), "http://127.0.0.1/collect?v=1");
    EXPECT_EQ(get->headers().get("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
    auto post = builder.requestPostUrl("http://127.0.0.1/collect", "v=1", ANRequestBuilder::Gzip);
    ASSERT_TRUE(post);
    EXPECT_EQ(post->headers().get("Content-Encoding"), "gzip");
    // The length is that of the compressed body, the bytes actually sent, not that of the payload
    // passed in.
    EXPECT_EQ(post->headers().get("Content-Length"), std::to_string(post->body().length()));
    // Nothing to compress: the body goes as it is, without a content encoding.
    auto plain = builder.requestPostUrl("http://127.0.0.1/collect", "", ANRequestBuilder::Gzip);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->headers().get("Content-Encoding"));
    EXPECT_EQ(plain->headers().get("Content-Length"), "0");
}

// Every pair escaped as a form does (Python's quote_plus), in the hit's order, then the hit time
// and the cache buster; a hit stamped in the future has waited no time, so carries no queue time.
TEST(ANRequestBuilder, WireFormatMatchesFormEncoding)
{
    ANRequestBuilder builder;
    ANHitRecord hit;
    // A time decades ahead, whose half second becomes the last three digits of ht=4000000000500.
    hit.timestamp = ns::Date::fromTimeIntervalSince1970(4000000000.5);
    const std::pair<const char*, const char*> fields[] = {
        { "&cd", "Linear algebra & geometry" },
        { "&ul", "zh-hans" },
        { "&dt", "\xE8\xAF\xBE\xE7\xA8\x8B caf\xC3\xA9" },
        { "&a~b", "x=y?z/%" },
        { "&", "nameless" },
        { "&empty", "" },
        { "&z", "1234567890123" },
        { "&ev", "-1" },
    };
    for (auto& [key, value] : fields)
        hit.parameters.set(key, value);
    auto wire = builder.parametersForHit(hit);
    std::string pairs;
    // Skips the ampersand and writes key and value on a line each. An empty value still gives its
    // empty line, so the script's pairing of even and odd lines stays in step.
    for (auto& [key, value] : fields)
        pairs += std::string(key + 1) + "\n" + value + "\n";
    auto expected = test::python(R"(
import sys
from urllib.parse import quote_plus
lines = sys.stdin.read().split('\n')[:-1]
pairs = list(zip(lines[0::2], lines[1::2]))
out = [quote_plus(k, safe='') + ('=' + quote_plus(v, safe='') if v else '') for k, v in pairs if k != 'z']
out.append('ht=4000000000500')
out += ['z=' + quote_plus(v, safe='') for k, v in pairs if k == 'z']
sys.stdout.write('&'.join(out))
)",
        {}, pairs);
    // The whole text is compared, so an unexpected queue time or a "z" anywhere but at the end
    // would fail here.
    EXPECT_EQ(wire, expected);
}

} // namespace
