/*
 * Checks the helpers beneath the tag manager: text encodings, URL escaping, logging, background
 * work, property-list files and click referrers. Encodings and escapes are compared with Python's
 * own modules, by sending hex lines to a script and reading its answers back in the same order.
 * The logger and the referrer cache are shared by the whole process, so the tests that change them
 * begin with a guard or fresh stores. Property lists written in the background must be waited for
 * before the file is read.
 */
#include "TagManager/Library/TAGExceptions.h"
#include "TagManager/Library/TAGValueEscapeUtil.h"
#include "TagManager/Library/Util/TAGAsyncUtil.h"
#include "TagManager/Library/Util/TAGClickReferrerUtil.h"
#include "TagManager/Library/Util/TAGLog.h"
#include "TagManager/Library/Util/TAGPropertyListUtil.h"
#include "TagManager/Library/Util/TAGStringEncoding.h"
#include "TagManagerServer.h"
#include "ns/Exception.h"
#include "ns/FileManager.h"
#include "ns/Log.h"
#include "ns/PropertyListSerialization.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace {

std::span<const uint8_t> bytesOf(const std::string& text)
{
    // The span only points into the string, so the string must outlive it; a temporary made from a
    // literal lasts until the end of the full expression.
    return { reinterpret_cast<const uint8_t*>(text.data()), text.size() };
}

// Byte strings of every length up to 40, with every byte value somewhere among them.
std::vector<std::string> sampleInputs()
{
    std::vector<std::string> inputs;
    // Lengths start at 1 because the empty input would print a line of blanks, which the >> reads
    // in the base64 test would skip, shifting every later column. Forty lengths cover each
    // remainder of the 3-byte and 5-byte groups that decide the padding.
    for (size_t length = 1; length <= 40; ++length) {
        std::string s;
        for (size_t i = 0; i < length; ++i)
            s.push_back(char((length * 37 + i * 101) & 0xff));
        inputs.push_back(s);
    }
    return inputs;
}

std::string hexOf(const std::string& s) { return ns::Data::fromString(s).hexString(); }

} // namespace

TEST(TAGStringEncoding, AgreesWithPythonBase64Base32AndBase16)
{
    auto inputs = sampleInputs();
    std::string hexLines;
    for (const auto& input : inputs)
        hexLines += hexOf(input) + "\n";
    // One hex line per input goes in and one line of five encodings comes out. The script drops
    // the last piece of its split, which is the empty text after the final newline.
    auto expected = test::python(R"(
import base64, sys
for line in sys.stdin.read().split("\n")[:-1]:
    b = bytes.fromhex(line)
    print(base64.b64encode(b).decode(), base64.urlsafe_b64encode(b).decode(), base64.b32encode(b).decode(),
          base64.b32hexencode(b).decode(), base64.b16encode(b).decode())
)",
        {}, hexLines);
    std::istringstream lines(expected);
    auto base64 = TAGStringEncoding::rfc4648Base64StringEncoding();
    EXPECT_EQ(base64->encode({}), "");
    auto websafe = TAGStringEncoding::rfc4648Base64WebsafeStringEncoding();
    auto base32 = TAGStringEncoding::rfc4648Base32StringEncoding();
    auto base32hex = TAGStringEncoding::rfc4648Base32HexStringEncoding();
    auto hex = TAGStringEncoding::hexStringEncoding();
    for (const auto& input : inputs) {
        std::string b64, b64url, b32, b32hex, b16;
        lines >> b64 >> b64url >> b32 >> b32hex >> b16;
        SCOPED_TRACE(hexOf(input));
        EXPECT_EQ(base64->encode(bytesOf(input)), b64);
        EXPECT_EQ(websafe->encode(bytesOf(input)), b64url);
        EXPECT_EQ(base32->encode(bytesOf(input)), b32);
        EXPECT_EQ(base32hex->encode(bytesOf(input)), b32hex);
        EXPECT_EQ(hex->encode(bytesOf(input)), b16);
        EXPECT_EQ(TAGBase16::encode(bytesOf(input)), b16);
        EXPECT_EQ(base64->decode(b64)->toString(), input);
        EXPECT_EQ(base32->decode(b32)->toString(), input);
        EXPECT_EQ(base32hex->decode(b32hex)->toString(), input);
        EXPECT_EQ(TAGBase16::decode(b16).toString(), input);
    }
}

TEST(TAGStringEncoding, PaddingAndDecodingRules)
{
    // Two bytes are 16 bits: three characters of 6 bits, and one = to fill the group of four. The
    // flag leaves that = out when encoding and accepts its absence when decoding.
    EXPECT_EQ(TAGBase64Encoder::encode(bytesOf("ab"), false), "YWI=");
    EXPECT_EQ(TAGBase64Encoder::encode(bytesOf("ab"), true), "YWI");
    // The bytes fb ff split into 62, 63 and 60, so the first two characters are the ones where the
    // web-safe alphabet differs: - and _ in place of + and /.
    EXPECT_EQ(TAGBase64Encoder::encodeWebSafe(bytesOf("\xfb\xff"), false), "-_8=");
    EXPECT_EQ(TAGBase64Encoder::decode("YWI=", false)->toString(), "ab");
    EXPECT_EQ(TAGBase64Encoder::decode("YWI", true)->toString(), "ab");
    // Refused in turn: padding in the middle, missing padding with nonzero bits left over in J, a
    // character outside the alphabet, and bytes that are not ASCII.
    EXPECT_FALSE(TAGBase64Encoder::decode("YW=I", false));
    EXPECT_FALSE(TAGBase64Encoder::decode("YWJ", false));
    EXPECT_FALSE(TAGBase64Encoder::decode("Y!Jj", false));
    EXPECT_FALSE(TAGBase64Encoder::decode("YWI\xc3\xa9", false));

    auto base32 = TAGStringEncoding::rfc4648Base32StringEncoding();
    EXPECT_EQ(base32->encode(bytesOf("f")), "MY======");
    EXPECT_FALSE(base32->decode("my"));
    auto crockford = TAGStringEncoding::crockfordBase32StringEncoding();
    // Crockford decoding reads o and O as 0. Two characters carry 10 bits, which give one byte and
    // two leftover zero bits.
    EXPECT_EQ(crockford->decode("oO")->vector(), std::vector<uint8_t> { 0 });
    EXPECT_EQ(crockford->decode("00")->vector(), std::vector<uint8_t> { 0 });
    EXPECT_EQ(TAGStringEncoding::hexStringEncoding()->decode("0aff")->vector(), (std::vector<uint8_t> { 0x0a, 0xff }));

    auto binary = TAGStringEncoding::binaryStringEncoding();
    EXPECT_EQ(binary->encode(bytesOf("\x05")), "00000101");
    EXPECT_EQ(binary->description(), "<Base2 StringEncoder: <3031>>");
}

TEST(TAGStringEncoding, BadAlphabetsGiveNoEncoder)
{
    // An alphabet needs a power of two of distinct ASCII characters, and at least two of them.
    // Here abc has three, aa repeats one, and ab with an accented letter is four bytes long but
    // not ASCII.
    for (const char* alphabet : { "abc", "", "a", "aa", "ab\xc3\xa9" }) {
        SCOPED_TRACE(alphabet);
        EXPECT_EQ(TAGStringEncoding::stringEncodingWithString(alphabet), nullptr);
    }
    EXPECT_EQ(TAGStringEncoding::stringEncodingWithString(std::string(256, 'a')), nullptr);
    auto encoding = TAGStringEncoding::stringEncodingWithString("01");
    encoding->ignoreCharacters(" ");
    EXPECT_EQ(encoding->decode("0000 0101")->vector(), std::vector<uint8_t> { 5 });
    // A character cannot be both a digit and ignored: the 0 in x0 belongs to the alphabet 01, so
    // the call throws.
    EXPECT_THROW(encoding->ignoreCharacters("x0"), ns::Exception);
}

TEST(TAGBase16, RaisesOnOddAndIllegalInput)
{
    EXPECT_EQ(TAGBase16::encode(bytesOf("\x0a\xff")), "0AFF");
    EXPECT_EQ(TAGBase16::encode({}), "");
    // FAIL() returns from the test instead of throwing, so it is reached only when decode() did
    // not raise, and the handler below cannot swallow it.
    try {
        TAGBase16::decode("abc");
        FAIL();
    } catch (const ns::Exception& e) {
        EXPECT_EQ(e.name(), TAGIllegalArgumentException);
        EXPECT_EQ(e.reason(), "Purported base16 string has odd number of characters");
    }
    try {
        TAGBase16::decode("0G");
        FAIL();
    } catch (const ns::Exception& e) {
        EXPECT_EQ(e.reason(), "Purported base16 string has illegal char");
    }
}

TEST(TAGValueEscapeUtil, UrlEncodeAgreesWithPythonQuote)
{
    std::vector<std::string> texts { "a b&c", "~-._", "\xc3\xa9", "%", "!*'();:@&=+$,/?#[]", "tab\there",
        "\xe4\xb8\xad/x", std::string("nul\0byte", 8) };
    std::string input;
    for (const auto& t : texts)
        input += hexOf(t) + "\n";
    auto expected = test::python(R"(
import sys, urllib.parse
for line in sys.stdin.read().split("\n")[:-1]:
    print(urllib.parse.quote(bytes.fromhex(line), safe=""))
)",
        {}, input);
    std::istringstream lines(expected);
    for (const auto& t : texts) {
        std::string line;
        std::getline(lines, line);
        SCOPED_TRACE(t);
        EXPECT_EQ(TAGValueEscapeUtil::urlEncode(t), line);
        EXPECT_EQ(TAGValueEscapeUtil::urlDecode(line), t);
    }
    // A plus sign stays a plus: the decoder follows percent-encoding, not the form encoding in
    // which + means a space.
    EXPECT_EQ(TAGValueEscapeUtil::urlDecode("a%20b+c"), "a b+c");
    // The escape is well formed but yields the lone byte ff, which is not valid UTF-8, so there is
    // no result.
    EXPECT_FALSE(TAGValueEscapeUtil::urlDecode("%ff"));
}

namespace {

using tmtest::RecordingLogger;
using tmtest::TagLoggerGuard;

void logAll()
{
    TAGLog::error("e");
    TAGLog::warning("w");
    TAGLog::info("i");
    TAGLog::debug("d");
    TAGLog::verbose("v");
}

} // namespace

TEST(TAGLog, DefaultLoggerLevels)
{
    struct Case {
        int32_t level;
        std::vector<std::string> printed;
    };
    // The level is the lowest severity printed: 0 lets all five through, 3 keeps warnings and
    // errors, 4 errors alone, and 5 nothing. The value below that range, -1, silences the log as
    // well instead of acting like 0.
    std::vector<Case> cases {
        { 3, { "TagManager error: e", "TagManager warning: w" } },
        { 0,
            { "TagManager error: e", "TagManager warning: w", "TagManager info: i", "TagManager debug: d",
                "TagManager verbose: v" } },
        { 4, { "TagManager error: e" } },
        { 5, {} },
        { -1, {} },
    };
    TagLoggerGuard guard;
    EXPECT_EQ(TAGLog::logLevel(), 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        TAGLog::logger()->setLogLevel(c.level);
        ns::LogCapture capture;
        logAll();
        EXPECT_EQ(capture.messages(), c.printed);
    }
}

TEST(TAGLog, LoggerCanBeReplacedWhileOthersLog)
{
    TagLoggerGuard guard;
    auto first = std::make_shared<RecordingLogger>();
    auto second = std::make_shared<RecordingLogger>();
    TAGLog::setLogger(first);
    std::atomic<bool> stop { false };
    std::atomic<int> sent { 0 };
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t) {
        loggers.emplace_back([&] {
            while (!stop.load()) {
                TAGLog::error("x");
                // Counted after error() returns, so once the threads are joined the total equals
                // the number of finished calls; a thread that sees stop has already counted its
                // last message.
                sent.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 2000; ++i)
        TAGLog::setLogger(i % 2 ? first : second);
    stop = true;
    for (auto& thread : loggers)
        thread.join();
    // Every message reached one of the two loggers: none was lost to a logger being replaced.
    EXPECT_EQ(first->messages().size() + second->messages().size(), size_t(sent.load()));
    // With no logger set, a logging call must simply do nothing, and the level reads as 5, the one
    // that prints nothing in the level test.
    TAGLog::setLogger(nullptr);
    TAGLog::error("silenced");
    EXPECT_EQ(TAGLog::logLevel(), 5);
}

TEST(TAGAsyncUtil, ExceptionInWorkIsLoggedAndNoResultRuns)
{
    TagLoggerGuard guard;
    auto logger = std::make_shared<RecordingLogger>();
    TAGLog::setLogger(logger);
    std::atomic<bool> resultRan { false };
    // The work throws, so there is no value to pass on: the exception becomes an error line and
    // the second callback must not run.
    TAGAsyncUtil::invokeAsync(
        []() -> ns::Value { throw ns::Exception("Boom", "it broke"); }, [&](const ns::Value&) { resultRan = true; });
    // The async writes share the global queue; waiting for one more job tells the first has run.
    std::promise<void> done;
    TAGAsyncUtil::invokeAsync([&] {
        done.set_value();
        return ns::Value();
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The global queue may run the two jobs on different threads: wait, boundedly, for the log line.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (logger->messages().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_FALSE(logger->messages().empty());
    EXPECT_EQ(logger->messages().front(), "E Caught exception: Boom: it broke");
    EXPECT_FALSE(resultRan);
}

TEST(TAGPropertyListUtil, ReadsWhatItWritesAndReportsFailures)
{
    ns::Value list = ns::Value::dictionary(
        { { "a", ns::Value::array({ 1, "x" }) }, { "b", ns::Value::dictionary({ { "c", true } }) } });
    EXPECT_TRUE(TAGPropertyListUtil::writePropertyList("plist-one", list));
    auto read = TAGPropertyListUtil::readPropertyList("plist-one");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, list);
    // Python's plistlib reads the file as a binary property list.
    auto out = test::python("import plistlib,sys\nwith open(sys.argv[1],'rb') as f: print(f.read(8), "
                            "plistlib.load(open(sys.argv[1],'rb')))",
        { TAGPropertyListUtil::plistFilePath("plist-one") });
    EXPECT_EQ(out, "b'bplist00' {'a': [1, 'x'], 'b': {'c': True}}\n");

    EXPECT_FALSE(TAGPropertyListUtil::readPropertyList("absent"));
    test::writeFile(TAGPropertyListUtil::plistFilePath("garbage"), "not a plist");
    EXPECT_FALSE(TAGPropertyListUtil::readPropertyList("garbage"));

    // Null is no property-list kind.
    EXPECT_FALSE(TAGPropertyListUtil::writePropertyList("plist-two", ns::Value::array({ ns::Value() })));
    // A folder in the way of the file is set aside and the file made again.
    std::filesystem::create_directories(TAGPropertyListUtil::plistFilePath("in-the-way") + "/x");
    EXPECT_TRUE(TAGPropertyListUtil::writePropertyList("in-the-way", list));
    auto madeAgain = TAGPropertyListUtil::readPropertyList("in-the-way");
    ASSERT_TRUE(madeAgain);
    EXPECT_EQ(*madeAgain, list);
    EXPECT_TRUE(TAGPropertyListUtil::removePropertyList("plist-one"));
    EXPECT_FALSE(TAGPropertyListUtil::removePropertyList("plist-one"));
}

TEST(TAGPropertyListUtil, AsynchronousWritesLandInOrder)
{
    // All 200 writes go to the same name, so the file keeps just the last one done; a late write
    // overtaken by an earlier one would leave a number other than 199.
    for (int i = 0; i < 200; ++i)
        TAGPropertyListUtil::writePropertyListAsync("ordered", ns::Value::dictionary({ { "n", i } }));
    ASSERT_TRUE(TAGPropertyListUtil::waitForPendingWritesForTesting());
    auto read = TAGPropertyListUtil::readPropertyList("ordered");
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["n"].integerValue(), 199);
}

TEST(TAGClickReferrerUtil, ParsesComponents)
{
    TagLoggerGuard guard;
    auto logger = std::make_shared<RecordingLogger>();
    TAGLog::setLogger(logger);
    auto components = TAGClickReferrerUtil::parseComponentsFromQueryParameters(std::string("a=1&b=x%20y&c"));
    // Values are percent-decoded, and the bare c is skipped with a warning while its neighbours
    // are kept. The messages are checked before the next call, which could add its own.
    EXPECT_EQ(components, (ns::Dictionary { { "a", "1" }, { "b", "x y" } }));
    EXPECT_EQ(logger->messages(), std::vector<std::string> { "W Invalid component: c" });
    EXPECT_TRUE(TAGClickReferrerUtil::parseComponentsFromQueryParameters(std::string("a=1=2")).empty());
    EXPECT_TRUE(TAGClickReferrerUtil::parseComponentsFromQueryParameters(std::nullopt).empty());
}

TEST(TAGClickReferrerUtil, RecordsAndLooksUpAcrossRestarts)
{
    tmtest::FreshTagStores stores;
    // Without a conv component there is no id to store the referrer under, so the lookup finds
    // nothing.
    TAGClickReferrerUtil::addClickReferrer("gclid=abc");
    EXPECT_FALSE(TAGClickReferrerUtil::clickReferrerForConversionId("abc", std::nullopt));
    TAGClickReferrerUtil::addClickReferrer("conv=42&gclid=abc");
    // The whole referrer is stored under 42. Naming a component gives its value alone, and nullopt
    // gives the full text.
    EXPECT_EQ(TAGClickReferrerUtil::clickReferrerForConversionId("42", std::string("gclid")), "abc");
    EXPECT_EQ(TAGClickReferrerUtil::clickReferrerForConversionId("42", std::nullopt), "conv=42&gclid=abc");
    ASSERT_TRUE(TAGPropertyListUtil::waitForPendingWritesForTesting());
    auto file = TAGPropertyListUtil::readPropertyList("ClickReferrer");
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, ns::Value::dictionary({ { "42", "conv=42&gclid=abc" } }));
    // A later process starts with no cache and reads the file.
    TAGClickReferrerUtil::clearCache();
    EXPECT_EQ(TAGClickReferrerUtil::clickReferrerForConversionId("42", std::string("gclid")), "abc");
    EXPECT_FALSE(TAGClickReferrerUtil::clickReferrerForConversionId("7", std::nullopt));
}

TEST(TAGClickReferrerUtil, ConcurrentRecordingKeepsEveryReferrer)
{
    tmtest::FreshTagStores stores;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                // Thread t uses the ids from t * 100 to t * 100 + 49, so no two threads share one
                // and 4 * 50 = 200 separate entries must survive. The lookup after it is there to
                // overlap with the writes; its result is not used.
                TAGClickReferrerUtil::addClickReferrer("conv=" + std::to_string(t * 100 + i) + "&x=1");
                TAGClickReferrerUtil::clickReferrerForConversionId(std::to_string(i), std::nullopt);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(TAGPropertyListUtil::waitForPendingWritesForTesting());
    auto file = TAGPropertyListUtil::readPropertyList("ClickReferrer");
    ASSERT_TRUE(file);
    // The last write holds the last snapshot, which has all 200 recorded referrers.
    size_t recorded = 0;
    for (const auto& [key, value] : file->dictionary())
        recorded += value.string().empty() ? 0 : 1;
    EXPECT_EQ(recorded, 200u);
}
