/*
 * Checks the kit's helpers for encryption, Base64, text width, URL and CSV strings, MD5, shuffling
 * and device identifiers. Where a rule has an independent implementation, the expected answers
 * come at run time from the openssl command or a Python script, so both must be installed. Inputs
 * for Python travel as hex, one per line on stdin, and the printed rows are matched back to the
 * inputs by index. The remaining cases compare against literals or check properties, such as a
 * shuffle keeping its elements.
 */
#include "kit/NSArray+QVKit.h"
#include "kit/NSData+QVKit.h"
#include "kit/NSString+QVKit.h"
#include "kit/NSString+QVURLArgumentsAdditions.h"
#include "kit/UIDevice+QVKit.h"
#include "ns/String.h"
#include "sec/Random.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>

namespace {

// The loop variable must be unsigned: as a signed char the byte 0xE4 would be negative, and the
// shift would index before the table. Here it gives "e4".
std::string hex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The key the envelope derives from a key string: its UTF-8 bytes zero-padded (or cut) to 32.
std::string opensslKey(std::string key)
{
    // One resize does both jobs: "k" gains 31 zero bytes, and a 40-byte key loses its last 8. The
    // result is the 64 hex digits that -K takes for AES-256.
    key.resize(32, '\0');
    return hex(key);
}

test::ProcessResult openssl(const std::string& direction, const std::string& key, const std::string& input)
{
    // Passing -K and -iv directly skips openssl's password derivation and salt header, so its
    // output is bare ciphertext. The 32 zero digits are a 16-byte zero IV, and padding is
    // openssl's default, PKCS#7.
    return test::run(
        { "openssl", "enc", direction, "-aes-256-cbc", "-K", opensslKey(key), "-iv", std::string(32, '0') }, input);
}

std::string toString(const ns::Data& data) { return data.toString(); }

} // namespace

TEST(AESEnvelope, AgreesWithOpenSSLBothWays)
{
    const std::string payloadKey = "Wm4pQ8zT2rLx9KcV7bN3hJ5s"; // 24 characters, as the exchange payload uses
    struct Case {
        const char* name;
        std::string key;
        size_t length;
    } cases[] = {
        { "empty", payloadKey, 0 },
        { "one byte", payloadKey, 1 },
        { "a block less one", payloadKey, 15 },
        { "a block", payloadKey, 16 },
        { "several blocks and a bit", payloadKey, 1000 },
        { "a short key", "k", 40 },
        { "a 32-byte key", std::string(32, 'Q'), 33 },
        { "a key cut after 32 bytes", std::string(32, 'Q') + "overflow", 33 },
        { "a non-ASCII key", "课程表密钥", 64 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plain = sec::Random::bytes(c.length);
        auto sealed = qv_AES256EncryptWithKey(plain, c.key);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed->length() % 16, 0u);
        // Padding adds 1 to 16 bytes, so a whole block still grows: 15 bytes seal to 16, 16 to 32
        // and 1000 to 1008.
        EXPECT_EQ(sealed->length(), (c.length / 16 + 1) * 16);
        auto opened = openssl("-d", c.key, toString(*sealed));
        ASSERT_EQ(opened.exitCode, 0) << opened.err;
        EXPECT_EQ(opened.out, toString(plain));

        auto theirs = openssl("-e", c.key, toString(plain));
        ASSERT_EQ(theirs.exitCode, 0) << theirs.err;
        // Ciphertexts can be compared byte for byte because key, IV and padding are all fixed; a
        // random IV would break this.
        EXPECT_EQ(theirs.out, toString(*sealed));
        auto back = qv_AES256DecryptWithKey(ns::Data::fromString(theirs.out), c.key);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, plain);
    }
}

TEST(AESEnvelope, WrongKeysAndDamagedInputGiveNothingWhereOpenSSLFindsBadPadding)
{
    const std::string key = "Wm4pQ8zT2rLx9KcV7bN3hJ5s";
    auto plain = ns::Data::fromString("a timetable archive, or something that stands in for one");
    auto sealed = *qv_AES256EncryptWithKey(plain, key);
    for (int i = 0; i < 24; ++i) {
        std::string other = "wrong key " + std::to_string(i);
        SCOPED_TRACE(other);
        auto ours = qv_AES256DecryptWithKey(sealed, other);
        auto theirs = openssl("-d", other, toString(sealed));
        // A wrong key does not fail reliably: roughly one in 256 leaves a last byte of 1, which is
        // valid padding. So the test asks for the same verdict as openssl, and below for the same
        // garbage.
        EXPECT_EQ(ours.has_value(), theirs.exitCode == 0);
        if (ours) {
            EXPECT_EQ(toString(*ours), theirs.out);
        }
    }
    // The 56-byte text seals to four blocks. Dropping the first garbles the next block's
    // plaintext, since CBC chains each block to the one before, but leaves the padding at the end
    // intact.
    struct Damage {
        const char* name;
        std::string bytes;
    } damaged[] = {
        { "not a whole block", toString(sealed).substr(0, 17) },
        { "empty", "" },
        { "one block short", toString(sealed).substr(16) },
    };
    for (auto& d : damaged) {
        SCOPED_TRACE(d.name);
        auto ours = qv_AES256DecryptWithKey(ns::Data::fromString(d.bytes), key);
        auto theirs = openssl("-d", key, d.bytes);
        EXPECT_EQ(ours.has_value(), theirs.exitCode == 0);
    }
    // Empty plaintext seals to one block of padding and must open to empty data, which differs
    // from the empty optional that reports failure.
    EXPECT_EQ(qv_AES256DecryptWithKey(*qv_AES256EncryptWithKey({}, key), key), ns::Data());
}

TEST(Base64, DecodingSkipsWhatIsNotInTheAlphabet)
{
    // Padding signs are skipped like other foreign characters, so "QQ==QQ==" decodes as the single
    // group QQQQ: four times 010000 gives 41 04 10. Leftover bits short of a byte are dropped:
    // "QUI" holds 18 bits and yields two bytes, "Q" holds 6 and yields none. Non-ASCII text is the
    // exception to skipping: "QUJDé" gives nothing at all.
    struct Case {
        const char* text;
        std::string bytes;
    } cases[] = {
        { "QUJD", "ABC" },
        { "QUI=", "AB" },
        { "QUI", "AB" },
        { "QQ==", "A" },
        { "QUJD\r\n", "ABC" },
        { "==\r\n=\n", "" },
        { "QQ==QQ==", std::string("\x41\x04\x10", 3) },
        { "Q", "" },
        { "QU JD-_", "ABC" },
        { "QUJDé", "" },
        { "", "" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qv_dataFromBase64String(c.text).toString(), c.bytes);
    }
}

TEST(Base64, EncodingMatchesPythonsInLinesOf64)
{
    std::ostringstream lengths;
    std::vector<ns::Data> inputs;
    // 48 bytes fill one 64-character line exactly and 96 fill two, so the lengths sit on and
    // beside those edges; 49 bytes wrap into 64 and 4 characters.
    for (size_t length : { 0, 1, 2, 3, 47, 48, 49, 95, 96, 97, 200 }) {
        inputs.push_back(sec::Random::bytes(length));
        lengths << hex(inputs.back().view()) << "\n";
    }
    // Python prints the line breaks as the literal characters \r\n, which keeps each answer on one
    // row; the check below turns them back into real breaks. Dropping only the final split piece
    // keeps the blank line that stands for the zero-length input.
    auto expected = test::python(R"(
import base64, sys
for line in sys.stdin.read().split("\n")[:-1]:
    data = bytes.fromhex(line)
    flat = base64.b64encode(data).decode()
    lines = [flat[i:i + 64] for i in range(0, len(flat), 64)]
    print(flat + "|" + "\\r\\n".join(lines))
)",
        {}, lengths.str());
    auto rows = ns::componentsSeparatedByString(expected, "\n");
    // The newline after the last row adds an empty piece, hence at least as many rows as inputs.
    ASSERT_GE(rows.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(inputs[i].length());
        auto parts = ns::componentsSeparatedByString(rows[i], "|");
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(qv_base64EncodedStringWithSeparateLines(inputs[i], false), parts[0]);
        EXPECT_EQ(
            qv_base64EncodedString(inputs[i]), ns::stringByReplacingOccurrencesOfString(parts[1], "\\r\\n", "\r\n"));
        EXPECT_EQ(qv_dataFromBase64String(qv_base64EncodedString(inputs[i])), inputs[i]);
    }
}

// Width counting on mixed text, against a Python reading of the same rules over code points.
TEST(StringWidth, CountsAndCutsAsPythonDoes)
{
    const std::vector<std::string> texts = {
        "abc",
        "中",
        "a中",
        "ab中文",
        "café",
        "Grüße aus Köln",
        "日本語テキスト",
        "emoji 😀 ok",
        "😀😀",
        "a😀b",
        "ĀāĂ",
        "ÿĀ",
        "",
        "韦朗 · Veltrane",
        "👩‍👩‍👧 family",
    };
    std::ostringstream input;
    for (auto& text : texts)
        input << hex(text) << "\n";
    // The count is the mean of UTF-16 units and UTF-8 bytes, rounded down: "中" is (1 + 3) / 2 = 2,
    // and an emoji (2 + 4) / 2 = 3. Cutting uses separate weights, in which an emoji costs 4, so a
    // text may need a larger limit than its own count to survive whole.
    auto table = test::python(R"(
import sys
for line in sys.stdin.read().split("\n")[:-1]:
    text = bytes.fromhex(line).decode("utf-8")
    units = len(text.encode("utf-16-le")) // 2
    half = (units + len(text.encode("utf-8"))) // 2
    full = (half + 1) // 2
    cuts = []
    for n in range(0, 24):
        weight, kept = 0, ""
        for ch in text:
            # Each UTF-16 unit up to U+00FF weighs 1, every other unit 2; a pair stays whole.
            cost = sum(1 if unit <= 0xff else 2 for unit in [ord(ch)] if ord(ch) <= 0xffff) or 4
            if weight + cost > n:
                break
            weight += cost
            kept += ch
        cuts.append(kept.encode("utf-8").hex())
    print(half, full, ",".join(cuts))
)",
        {}, input.str());
    auto rows = ns::componentsSeparatedByString(table, "\n");
    ASSERT_GE(rows.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        std::istringstream row(rows[i]);
        size_t half = 0, full = 0;
        std::string cuts;
        // The cuts are hex joined by commas, without spaces, so one extraction reads them all.
        // Even empty text yields 23 commas, never a missing field.
        row >> half >> full >> cuts;
        EXPECT_EQ(halfWidthCount(texts[i]), half);
        EXPECT_EQ(fullWidthCount(texts[i]), full);
        auto expectedCuts = ns::componentsSeparatedByString(cuts, ",");
        for (size_t n = 0; n < expectedCuts.size(); ++n) {
            SCOPED_TRACE(n);
            auto cut = substringWithMaxHalfWidthCount(texts[i], n);
            EXPECT_EQ(hex(cut), expectedCuts[n]);
            EXPECT_TRUE(ns::isValidUtf8(cut));
            // A full-width limit is twice as many halves, so only even limits have a counterpart.
            if (n % 2 == 0) {
                EXPECT_EQ(substringWithMaxFullWidthCount(texts[i], n / 2), cut);
            }
        }
    }
}

TEST(StringWidth, FullWidthCharactersCountAsTwoHalvesAndAreNeverCut)
{
    EXPECT_EQ(halfWidthCount("abc"), 3u);
    EXPECT_EQ(halfWidthCount("中"), 2u);
    EXPECT_EQ(halfWidthCount("a中"), 3u);
    // Three halves round up to two full widths.
    EXPECT_EQ(fullWidthCount("abc"), 2u);
    EXPECT_EQ(fullWidthCount("a"), 1u);
    EXPECT_EQ(substringWithMaxHalfWidthCount("ab中文", 3), "ab");
    EXPECT_EQ(substringWithMaxHalfWidthCount("ab中文", 4), "ab中");
    // A cut that would fall between the two halves of a surrogate pair keeps neither.
    EXPECT_EQ(substringWithMaxHalfWidthCount("a😀", 3), "a");
    EXPECT_EQ(substringWithMaxHalfWidthCount("a😀", 5), "a😀");
}

TEST(KitStrings, NeedlesParamsJoiningAndCSV)
{
    // The value runs from the needle to the next "&" and is percent-decoded, but "+" stays a plus.
    // A malformed escape such as %zz gives no value.
    EXPECT_EQ(stringFromURLNeedle("cb?state=1&code=a%20b&x=2", "code="), "a b");
    EXPECT_EQ(stringFromURLNeedle("cb?state=1", "code="), std::nullopt);
    EXPECT_EQ(stringFromURLNeedle("cb?code=a+b", "code="), "a+b");
    EXPECT_EQ(stringFromURLNeedle("cb?code=%zz&x", "code="), std::nullopt);
    EXPECT_EQ(stringFromURLNeedle("cb?code=%E4%B8%AD", "code="), "中");

    // The last "a" wins, "flag" has no "=" and is left out, "x=y" is cut at its second "=", and
    // %20 stays encoded.
    auto params = URLParamsDictionary("a=1&b=2&a=3&flag&c=x=y&d=%20");
    EXPECT_EQ(params.keys(), (std::vector<std::string> { "a", "b", "c", "d" }));
    EXPECT_EQ(params["a"].string(), "3");
    EXPECT_EQ(params["c"].string(), "x");
    EXPECT_EQ(params["d"].string(), "%20");

    // The separator appears only between two present strings; with neither there is no result,
    // rather than an empty one.
    EXPECT_EQ(joinedStringWithString("a", "b", ", "), "a, b");
    EXPECT_EQ(joinedStringWithString(std::nullopt, "b", ", "), "b");
    EXPECT_EQ(joinedStringWithString("a", std::nullopt, ", "), "a");
    EXPECT_EQ(joinedStringWithString(std::nullopt, std::nullopt, ", "), std::nullopt);

    // Quotes are doubled, and a field is wrapped when it holds a quote, a comma or a line
    // separator, including U+2028 and U+0085.
    EXPECT_EQ(csvField("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(csvField("plain"), "plain");
    EXPECT_EQ(csvField(""), "");
    EXPECT_EQ(csvField("a,b"), "\"a,b\"");
    EXPECT_EQ(csvField("line\u2028break"), "\"line\u2028break\"");
    EXPECT_EQ(csvField("next\u0085line"), "\"next\u0085line\"");
}

TEST(KitStrings, MD5MatchesHashlibUpToTheFirstNul)
{
    // The explicit length 12 keeps the NUL inside the string; the expected digest covers "before"
    // alone.
    const std::vector<std::string> texts
        = { "", "abc", "课程表", std::string("before\0after", 12), "00:1A:2B:3C:4D:5Ecom.quorvel.veltrane" };
    std::ostringstream input;
    for (auto& text : texts)
        input << hex(text) << "\n";
    auto digests = ns::componentsSeparatedByString(test::python(R"(
import hashlib, sys
for line in sys.stdin.read().split("\n")[:-1]:
    print(hashlib.md5(bytes.fromhex(line).split(b"\0")[0]).hexdigest())
)",
                                                       {}, input.str()),
        "\n");
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(qv_md5(texts[i]), digests[i]) << i;
}

TEST(KitStrings, URLArgumentEscapingMatchesPythonsQuote)
{
    const std::vector<std::string> texts
        = { "a b&c=d/e?f", "!*'();:@&=+$,/?%#[]", "中文 ~-_.", "<>\"{}|\\^`", "50%+1" };
    std::ostringstream input;
    for (auto& text : texts)
        input << hex(text) << "\n";
    // The first column escapes reserved characters too, the second leaves them: "50%+1" becomes
    // "50%25%2B1" and "50%+1". A tab can separate them because quote would escape one inside the
    // text.
    auto rows = ns::componentsSeparatedByString(test::python(R"(
import sys, urllib.parse
for line in sys.stdin.read().split("\n")[:-1]:
    text = bytes.fromhex(line).decode()
    print(urllib.parse.quote(text, safe="~") + "\t" + urllib.parse.quote(text, safe=";/?:@=&$-_.+!*'(),%#[]~"))
)",
                                                    {}, input.str()),
        "\n");
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        auto parts = ns::componentsSeparatedByString(rows[i], "\t");
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(url_stringByEscapingForURLArgument(texts[i]), parts[0]);
        EXPECT_EQ(url_stringByEscapingForURLArgumentOnly(texts[i]), parts[1]);
        // The round trip holds for "+" only because escaping writes %2B; a bare plus unescapes to
        // a space, as checked below.
        EXPECT_EQ(url_stringByUnescapingFromURLArgument(url_stringByEscapingForURLArgument(texts[i])), texts[i]);
    }
    EXPECT_EQ(url_stringByUnescapingFromURLArgument("a+b%2B"), "a b+");
    // Backslash escapes with either case of x are read as hex bytes alongside the percent escape:
    // 41, 42 and 43 give A, B and C.
    EXPECT_EQ(url_stringByEncodeByJsonAndUrlEncode("\\x41+\\X42%43"), "A BC");
}

TEST(KitArrays, ShuffledArrayIsAPermutation)
{
    EXPECT_TRUE(shuffledArray(std::vector<int>()).empty());
    EXPECT_EQ(shuffledArray(std::vector<int> { 7 }), std::vector<int> { 7 });
    std::vector<int> items(50);
    for (int i = 0; i < 50; ++i)
        items[i] = i;
    // A shuffle may return the original order, so only one of the five rounds has to differ.
    bool moved = false;
    for (int round = 0; round < 5; ++round) {
        auto shuffled = shuffledArray(items);
        auto sorted = shuffled;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, items);
        moved = moved || shuffled != items;
    }
    EXPECT_TRUE(moved);
}

TEST(KitDevice, MissingInterfaceGivesNoAddressAndNoGlobalIdentifier)
{
    qv_setHardwareInterfaceName("vlt-absent0");
    // The failed lookup reports on standard output, so capture has to start before the first call.
    testing::internal::CaptureStdout();
    EXPECT_EQ(qv_macaddress(), std::nullopt);
    EXPECT_EQ(qv_uniqueGlobalDeviceIdentifier(), std::nullopt);
    // Without an address there is still a device identifier, as long as an MD5 hex digest.
    auto identifier = qv_uniqueDeviceIdentifier();
    auto printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Error: if_nametoindex error"), std::string::npos);
    EXPECT_EQ(identifier.size(), 32u);
}

TEST(KitDevice, LoopbackAddressIsFormattedAsSixHexPairs)
{
    // Linux names the loopback interface "lo" and gives it an all-zero hardware address, so the
    // expected text is fixed.
    qv_setHardwareInterfaceName("lo");
    auto address = qv_macaddress();
    ASSERT_TRUE(address);
    EXPECT_EQ(*address, "00:00:00:00:00:00");
    // The digest is taken over the formatted text, colons included, not the six raw bytes.
    EXPECT_EQ(qv_uniqueGlobalDeviceIdentifier(), qv_md5(*address));
}
