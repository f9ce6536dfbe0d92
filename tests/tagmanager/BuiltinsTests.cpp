/*
 * Calls built-in predicates and macros directly through evaluate, with parameters put together by
 * hand, and compares the value that comes back. The helpers at the top turn C++ data into TAGValue
 * trees and turn results back into text, with the shared default value shown as "<default>" so
 * that it can't be mistaken for an empty string. Much of what the macros read is held for the
 * whole process: the TAGEnvironment, the Device, the Clock and the main bundle. Tests install
 * their own before evaluating, so a test that wants another source has to install or clear it
 * itself. Expected hashes come from Python, which keeps them independent of the code under test.
 */
#include "TagManager/Library/TAGDataLayer.h"
#include "TagManager/Library/TAGDispatchUtil.h"
#include "TagManager/Library/TAGMacros.h"
#include "TagManager/Library/TAGPredicates.h"
#include "TagManager/Library/TAGTrackingTags.h"
#include "TagManager/Library/TAGTypes.h"
#include "TagManager/Library/Util/TAGClickReferrerUtil.h"
#include "TagManager/Library/Util/TAGLog.h"
#include "TagManager/Library/Util/TAGPropertyListUtil.h"
#include "dev/Device.h"
#include "ns/Bundle.h"
#include "ns/Clock.h"
#include "ns/Exception.h"
#include "ns/Format.h"
#include "ns/Log.h"
#include "ns/PropertyListFiles.h"
#include "tests/support/TestSupport.h"
#include "tests/tagmanager/TagManagerTestSupport.h"

#include <gtest/gtest.h>
#include <sstream>

using tmtest::logged;

namespace {

TAGValuePtr str(const std::string& text) { return TAGValue::makeString(text); }
TAGValuePtr integer(int64_t n) { return TAGValue::makeInteger(n); }
TAGValuePtr boolean(bool b) { return TAGValue::makeBoolean(b); }

// Builds a List value. The items go in before finish(), and the value is not touched after it.
TAGValuePtr list(std::vector<TAGValuePtr> items)
{
    auto value = TAGValue::create(TAGValueType::List);
    value->listItem = std::move(items);
    value->finish();
    return value;
}

// Builds a Map value out of two parallel arrays: mapKey[i] belongs to mapValue[i], so both must be
// appended in the same pass. Entries keep the order given and duplicate keys are not merged; the
// joiner test relies on that order.
TAGValuePtr map(std::vector<std::pair<std::string, TAGValuePtr>> entries)
{
    auto value = TAGValue::create(TAGValueType::Map);
    for (auto& [k, v] : entries) {
        value->mapKey.push_back(str(k));
        value->mapValue.push_back(v);
    }
    value->finish();
    return value;
}

// Sets the entries one after another, so a test can name a parameter by the same key the function
// looks up, such as "arg0".
TAGParameters params(std::vector<std::pair<std::string, TAGValuePtr>> entries)
{
    TAGParameters p;
    for (auto& [k, v] : entries)
        p.set(k, v);
    return p;
}

// The text of a result, or "<default>" for the shared default value.
std::string textOf(const TAGValuePtr& value)
{
    // Compares with the shared default object itself, not with its text. A result that is an
    // ordinary empty string therefore prints as "", and the Encode table uses the difference:
    // undecodable base64 gives "" while an empty arg0 gives "<default>".
    return value == TAGTypes::defaultValue() ? "<default>" : TAGTypes::valueToString(value);
}

// An event name source that a test can change between two evaluations. An empty optional means
// that no event is current.
class NameSource final : public TAGEventNameSource {
public:
    std::optional<std::string> currentEventName() const override { return name; }
    std::optional<std::string> name;
};

} // namespace

// Runs each row's predicate and expects a Boolean value, for unusable arguments too: those answer
// false rather than the default value.
TEST(TAGPredicates, Table)
{
    struct Case {
        std::shared_ptr<TAGFunctionCallImplementation> predicate;
        TAGParameters parameters;
        bool expected;
    };
    // The rows share one instance of each predicate, so a result must not depend on what an
    // earlier row evaluated. Equality works on the text of the arguments: the integer 5 equals
    // "5", and "abc" differs from "ABC".
    auto eq = std::make_shared<TAGEquals>();
    // The pattern is searched for within the text, not matched against the whole of it: "b" is
    // found in "abc" but "^b" is not. An empty pattern matches, and the malformed "[" counts as no
    // match.
    auto re = std::make_shared<TAGRegex>();
    auto cn = std::make_shared<TAGContains>();
    auto sw = std::make_shared<TAGStartsWith>();
    auto ew = std::make_shared<TAGEndsWith>();
    // The ordering predicates compare numbers, not text: "10" is greater than "9", though it sorts
    // before it as a string. When one side is no number, both greater and less are false, so
    // neither can be had by negating the other.
    auto gt = std::make_shared<TAGGreaterThan>();
    auto lt = std::make_shared<TAGLessThan>();
    auto ge = std::make_shared<TAGGreaterEquals>();
    // The row for this one needs exact integers. 9007199254740993 is 2^53 + 1, which a double
    // rounds to 9007199254740992; comparing as doubles would find the two sides equal and answer
    // true instead of false.
    auto le = std::make_shared<TAGLessEquals>();
    // The last three rows cover arguments that cannot be used. A default value makes the predicate
    // false wherever it stands, even under "function", which is not one of the two operands, and
    // so does leaving out arg1.
    std::vector<Case> cases {
        { eq, params({ { "arg0", str("abc") }, { "arg1", str("ABC") } }), false },
        { eq, params({ { "arg0", str("") }, { "arg1", str("") } }), true },
        { eq, params({ { "arg0", integer(5) }, { "arg1", str("5") } }), true },
        { re, params({ { "arg0", str("ABC") }, { "arg1", str("abc") }, { "ignore_case", boolean(true) } }), true },
        { re, params({ { "arg0", str("ABC") }, { "arg1", str("abc") } }), false },
        { re, params({ { "arg0", str("abc") }, { "arg1", str("[") } }), false },
        { re, params({ { "arg0", str("abc") }, { "arg1", str("") } }), true },
        { re, params({ { "arg0", str("abc") }, { "arg1", str("b") } }), true },
        { re, params({ { "arg0", str("abc") }, { "arg1", str("^b") } }), false },
        { cn, params({ { "arg0", str("") }, { "arg1", str("") } }), true },
        { cn, params({ { "arg0", str("hello") }, { "arg1", str("ell") } }), true },
        { sw, params({ { "arg0", str("x") }, { "arg1", str("") } }), true },
        { sw, params({ { "arg0", str("hello") }, { "arg1", str("el") } }), false },
        { ew, params({ { "arg0", str("hello") }, { "arg1", str("llo") } }), true },
        { gt, params({ { "arg0", str("10") }, { "arg1", str("9") } }), true },
        { gt, params({ { "arg0", str("10") }, { "arg1", str("abc") } }), false },
        { lt, params({ { "arg0", str("10") }, { "arg1", str("abc") } }), false },
        { ge, params({ { "arg0", integer(2) }, { "arg1", str("2.0") } }), true },
        { le, params({ { "arg0", str("9007199254740993") }, { "arg1", str("9007199254740992.0") } }), false },
        { eq, params({ { "arg0", TAGTypes::defaultValue() }, { "arg1", str("") } }), false },
        { eq, params({ { "arg0", str("a") }, { "arg1", str("a") }, { "function", TAGTypes::defaultValue() } }), false },
        { eq, params({ { "arg0", str("a") } }), false },
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // The rows have no names, so a failure reports the row's index, counted from 0.
        SCOPED_TRACE(i);
        auto result = cases[i].predicate->evaluate(cases[i].parameters);
        // The boolean field is read only once the type is known to be Boolean, so a wrong type
        // stops the test here.
        ASSERT_EQ(result->type, TAGValueType::Boolean);
        EXPECT_EQ(result->boolean, cases[i].expected);
    }
}

// Covers macros whose answer comes from a value handed to them: the data layer, a constant, the
// event name source and fixed platform facts.
TEST(TAGMacros, ValueMacros)
{
    auto dataLayer = std::make_shared<TAGDataLayer>();
    // Pushes the nesting {a: {b: {c: 7}}}. The macro's "name" is a path with dots, so "a.b.c"
    // walks down three levels to 7.
    dataLayer->push(
        ns::Value::dictionary({ { "a", ns::Value::dictionary({ { "b", ns::Value::dictionary({ { "c", 7 } }) } }) } })
            .dictionary());
    TAGDataLayerMacro v(dataLayer);
    EXPECT_EQ(textOf(v.evaluate(params({ { "name", str("a.b.c") } }))), "7");
    EXPECT_EQ(textOf(v.evaluate(params({ { "name", str("zz") } }))), "<default>");
    auto fallback = list({ str("x") });
    // The fallback must come back as the same object, not as a copy or its text, so a list passes
    // through intact.
    EXPECT_EQ(v.evaluate(params({ { "name", str("zz") }, { "default_value", fallback } })), fallback);

    TAGConstantMacro c;
    auto constant = map({ { "k", str("v") } });
    // Compares pointers again: a constant map is returned as it was given.
    EXPECT_EQ(c.evaluate(params({ { "value", constant } })), constant);

    auto source = std::make_shared<NameSource>();
    TAGEventMacro e(source);
    EXPECT_EQ(textOf(e.evaluate({})), "<default>");
    source->name = "purchase";
    EXPECT_EQ(textOf(e.evaluate({})), "purchase");
    // This drops the test's own reference to the source. The macro must not keep the source alive:
    // if it did, the next evaluation would still answer "purchase".
    source.reset();
    EXPECT_EQ(textOf(e.evaluate({})), "<default>");

    EXPECT_EQ(textOf(TAGPlatform().evaluate({})), "iOS");
    EXPECT_EQ(TAGRuntimeVersion().evaluate({})->integer, 57972258);
    EXPECT_EQ(textOf(TAGTmVersionMacro().evaluate({})), "3.03c");
}

// Feeds the application macros from a bundle written here and the device macros from a hand-filled
// environment, so the results don't depend on the machine running the test.
TEST(TAGMacros, DeviceAndApplicationMacros)
{
    test::TempDir bundle;
    // CFBundleName is present but empty, which makes the application name fall back to the
    // identifier, "com.example.app". The write is asserted because the checks on the bundle
    // further down depend on this file.
    ASSERT_FALSE(ns::writePropertyListFile((bundle / "Info.plist").string(),
        ns::Value::dictionary({ { "CFBundleName", "" }, { "CFBundleIdentifier", "com.example.app" },
            { "CFBundleShortVersionString", "2.1" } }))
                     .isError());
    ns::Bundle::setMainBundlePath(bundle.path().string());
    ns::Bundle::setPreferredLanguages({ "en-GB", "de" });
    TAGEnvironment environment;
    environment.deviceModel = "iPad";
    environment.systemVersion = "7.1";
    environment.hasMainScreen = true;
    // Width and height are in points. The resolution macro multiplies them by the scale: 320 x 2 =
    // 640 and 568 x 2 = 1136.
    environment.screenWidth = 320;
    environment.screenHeight = 568;
    environment.screenScale = 2;
    TAGEnvironment::setCurrentForTesting(environment);

    EXPECT_EQ(textOf(TAGAppName().evaluate({})), "com.example.app");
    EXPECT_EQ(textOf(TAGAppId().evaluate({})), "com.example.app");
    EXPECT_EQ(textOf(TAGAppVersion().evaluate({})), "2.1");
    EXPECT_EQ(textOf(TAGDeviceName().evaluate({})), "iPad");
    EXPECT_EQ(textOf(TAGOsVersion().evaluate({})), "7.1");
    EXPECT_EQ(textOf(TAGSdkVersion().evaluate({})), "7.1");
    EXPECT_EQ(textOf(TAGResolution().evaluate({})), "640x1136");
    // Only the first preferred language counts, and it is lowercased: "en-GB" becomes "en-gb" and
    // "de" is not used.
    EXPECT_EQ(textOf(TAGLanguage().evaluate({})), "en-gb");
    ns::Bundle::setPreferredLanguages({});
    // With no preferred language there is nothing to report, so the answer is the default value
    // rather than an empty string.
    EXPECT_EQ(textOf(TAGLanguage().evaluate({})), "<default>");
    // Width, height and scale keep their values here. The result must still be "0x0", which shows
    // that the main screen flag is looked at first. The changed environment takes effect when it
    // is installed again.
    environment.hasMainScreen = false;
    TAGEnvironment::setCurrentForTesting(environment);
    EXPECT_EQ(textOf(TAGResolution().evaluate({})), "0x0");

    // Without a provider of the advertising identifier.
    EXPECT_EQ(textOf(TAGAdvertiserId().evaluate({})), "<default>");
    EXPECT_EQ(textOf(TAGMobileAdUniqueIdMacro().evaluate({})), "<default>");
    // Unlike the two identifiers, this macro has a definite answer without a provider: the value
    // false, not the default value.
    EXPECT_EQ(textOf(TAGAdvertisingTrackingEnabledMacro().evaluate({})), "false");
}

// Without facts of a test's own, the macros and the pixel hits' user agent tell the device the
// process runs on: its model, system version and screen.
TEST(TAGMacros, DeviceMacrosReadTheDevice)
{
    // Puts the previous device back and clears the environment when the test ends. A destructor
    // does it because a failing ASSERT returns from the test early and would skip plain statements
    // at the end.
    struct Guard {
        // Read when the guard is constructed, so it must come before the first
        // setCurrentForTesting of a device below.
        dev::Device previous { dev::Device::current() };
        ~Guard()
        {
            dev::Device::setCurrentForTesting(previous);
            TAGEnvironment::setCurrentForTesting(std::nullopt);
        }
    } guard;
    // An environment installed by an earlier test would be used in place of the device, so it is
    // cleared before the first macro runs.
    TAGEnvironment::setCurrentForTesting(std::nullopt);
    struct Case {
        const char* plist;
        const char* model;
        const char* version;
        const char* resolution;
    };
    // The property lists are written as Python literals. The second row has a scale of 2, so 320
    // by 480 points is expected as 640x960 pixels; with the first row's scale of 1 the two are the
    // same.
    const Case cases[] = {
        { "{'idiom': 'pad', 'systemVersion': '7.1', 'screen': {'width': 768, 'height': 1024, 'scale': 1}}", "iPad",
            "7.1", "768x1024" },
        { "{'idiom': 'phone', 'systemVersion': '6.1', 'screen': {'width': 320, 'height': 480, 'scale': 2}}", "iPhone",
            "6.1", "640x960" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.plist);
        test::TempDir root;
        test::writePlistWithPython(root / "device.plist", c.plist);
        auto device = dev::Device::load(root.path().string());
        // Asserted because the value is taken out of the result on the next line, which needs a
        // device that loaded.
        ASSERT_FALSE(device.isError());
        dev::Device::setCurrentForTesting(std::move(device.value()));
        EXPECT_EQ(textOf(TAGDeviceName().evaluate({})), c.model);
        EXPECT_EQ(textOf(TAGOsVersion().evaluate({})), c.version);
        EXPECT_EQ(textOf(TAGSdkVersion().evaluate({})), c.version);
        EXPECT_EQ(textOf(TAGResolution().evaluate({})), c.resolution);
        // Looks for the part of the user agent that depends on the device, for example "(iPad; U;
        // CPU iPhone OS 7.1 like Mac OS X; ". The words "iPhone OS" stay the same for both models.
        // What follows is not compared.
        EXPECT_NE(TAGDispatchUtil::userAgentString().find(
                      ns::format("(%s; U; CPU iPhone OS %s like Mac OS X; ", c.model, c.version)),
            std::string::npos)
            << TAGDispatchUtil::userAgentString();
    }
}

TEST(TAGMacros, TimeReadsTheClock)
{
    // The virtual clock counts seconds from the start of 2001, while the macro answers
    // milliseconds since 1970.
    auto clock = std::make_shared<ns::VirtualClock>(0.5);
    ns::Clock::install(clock);
    // 0.5 s after 2001-01-01 is 978307200500 ms after 1970.
    EXPECT_EQ(TAGTime().evaluate({})->integer, 978307200500);
    // 0.5 + 1.25 = 1.75 s, so the answer grows by 1250 ms.
    clock->advance(1.25);
    EXPECT_EQ(TAGTime().evaluate({})->integer, 978307201750);
    // The clock belongs to the process, so the system clock goes back in for later tests. The
    // checks above are EXPECTs, which don't return, so this line is reached even when they fail.
    ns::Clock::install(std::make_shared<ns::SystemClock>());
}

TEST(TAGMacros, RandomRanges)
{
    // Collects the bound of each draw, so a case can check how many draws were made and over what
    // range, besides the result.
    std::vector<uint32_t> bounds;
    TAGEnvironment environment;
    // Replaces the random source with one that returns the largest number below the bound, which
    // makes the results exact and tests the upper edge of each range. A bound of 0 answers 0,
    // because 0 - 1 would wrap around in unsigned arithmetic.
    environment.uniform = [&](uint32_t bound) {
        bounds.push_back(bound);
        return bound ? bound - 1 : 0;
    };
    TAGEnvironment::setCurrentForTesting(environment);
    struct Case {
        const char* name;
        TAGParameters parameters;
        int64_t result;
        std::vector<uint32_t> bounds;
    };
    // The maximum is exclusive: the default range draws below 2147483647 and gets 2147483646.
    // Equal bounds return the value without a draw. Reversed bounds, a single bound or one that is
    // no number discard both and use the default range. For 0.5 to 3.7 the draw is below 3 and the
    // answer is 2. A range too wide for 32 bits takes two draws.
    std::vector<Case> cases {
        { "default range", {}, 2147483646, { 2147483647u } },
        { "five to five", params({ { "min", integer(5) }, { "max", integer(5) } }), 5, {} },
        { "reversed", params({ { "min", integer(10) }, { "max", integer(1) } }), 2147483646, { 2147483647u } },
        { "only min", params({ { "min", integer(10) } }), 2147483646, { 2147483647u } },
        { "max not a number", params({ { "min", integer(1) }, { "max", str("x") } }), 2147483646, { 2147483647u } },
        { "fractional", params({ { "min", str("0.5") }, { "max", str("3.7") } }), 2, { 3u } },
        // 2^32 - 2 from both draws makes the largest fraction below 1.
        { "two draws", params({ { "min", integer(0) }, { "max", str("10000000000") } }), 9999999998,
            { 4294967295u, 4294967295u } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The random source appends to this one vector, so draws of the previous case have to go
        // before the next evaluation.
        bounds.clear();
        auto result = TAGRandom().evaluate(c.parameters);
        ASSERT_EQ(result->type, TAGValueType::Integer);
        EXPECT_EQ(result->integer, c.result);
        EXPECT_EQ(bounds, c.bounds);
    }
    // Out-of-range bounds saturate instead of overflowing.
    auto huge = TAGRandom().evaluate(params({ { "min", str("1e300") }, { "max", str("1e301") } }));
    // Both 1e300 and 1e301 lie far beyond 64 bits, so the answer is pinned to the largest integer.
    EXPECT_EQ(huge->integer, INT64_MAX);
}

TEST(TAGMacros, AdClickReferrer)
{
    tmtest::FreshTagStores stores;
    // The referrer is filed under its "conv" parameter, here 42, and the macro finds it again by
    // "conversion_id".
    TAGClickReferrerUtil::addClickReferrer("conv=42&gclid=abc");
    TAGAdClickReferrer macro;
    EXPECT_EQ(textOf(macro.evaluate(params({ { "conversion_id", str("42") }, { "component", str("gclid") } }))), "abc");
    // Without a component the whole referrer comes back; with one, only that parameter's value.
    // The id is given as an integer here and still matches the stored "42".
    EXPECT_EQ(textOf(macro.evaluate(params({ { "conversion_id", integer(42) } }))), "conv=42&gclid=abc");
    EXPECT_EQ(textOf(macro.evaluate(params({ { "conversion_id", str("9") } }))), "<default>");
    // Adding the referrer starts a write that may still be running. It is waited for while the
    // stores declared at the top of the test still exist.
    ASSERT_TRUE(TAGPropertyListUtil::waitForPendingWritesForTesting());
}

TEST(TAGTextMacros, Encode)
{
    struct Case {
        TAGParameters parameters;
        const char* expected;
    };
    // Input defaults to plain text and output to base16, so "Hi" gives its two bytes, 4869. Bytes
    // fb ff would be "+/8=" in base64, and base64url writes them as "-_8=". Padding may be left
    // out on input: "SGk" decodes like "SGk=". Base16 with an odd number of digits, an empty arg0
    // and an unknown format name all give the default value, whereas "!!" as base64 decodes to
    // nothing and gives an empty string.
    std::vector<Case> cases {
        { params({ { "arg0", str("Hi") } }), "4869" },
        { params({ { "arg0", str("Hi") }, { "output_format", str("base64") } }), "SGk=" },
        { params({ { "arg0", str("Hi") }, { "output_format", str("base64") }, { "no_padding", boolean(true) } }),
            "SGk" },
        { params({ { "arg0", str("\xfb\xff") }, { "output_format", str("base64url") } }), "-_8=" },
        { params({ { "arg0", str("4869") }, { "input_format", str("base16") }, { "output_format", str("base64") } }),
            "SGk=" },
        { params({ { "arg0", str("SGk") }, { "input_format", str("base64") } }), "4869" },
        { params({ { "arg0", str("!!") }, { "input_format", str("base64") } }), "" },
        { params({ { "arg0", str("") } }), "<default>" },
        { params({ { "arg0", str("486") }, { "input_format", str("base16") } }), "<default>" },
        { params({ { "arg0", str("x") }, { "input_format", str("hex") } }), "<default>" },
        { params({ { "arg0", str("x") }, { "output_format", str("hex") } }), "<default>" },
    };
    TAGEncode encode;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(textOf(encode.evaluate(cases[i].parameters)), cases[i].expected);
    }
    // The table checks only results, so two of the failures are evaluated again to check their log
    // lines. Comparing the whole vector also shows that each failure is reported exactly once.
    auto messages = logged([&] {
        encode.evaluate(params({ { "arg0", str("486") }, { "input_format", str("base16") } }));
    });
    EXPECT_EQ(messages, std::vector<std::string> { "TagManager error: Encode: invalid input: 486" });
    messages = logged([&] { encode.evaluate(params({ { "arg0", str("x") }, { "input_format", str("hex") } })); });
    EXPECT_EQ(messages, std::vector<std::string> { "TagManager error: Encode: unknown input format: hex" });
}

TEST(TAGTextMacros, HashAgreesWithHashlib)
{
    // Python prints five digests of "abc" and then an MD5 of the bytes 48 69, one to a line. They
    // are made uppercase because that is how the macro writes them.
    auto expected = test::python(R"(
import hashlib
for name in ["md5", "sha1", "sha256", "sha384", "sha512"]:
    print(hashlib.new(name, b"abc").hexdigest().upper())
print(hashlib.md5(bytes.fromhex("4869")).hexdigest().upper())
)");
    std::istringstream lines(expected);
    TAGHashMacro hash;
    // The digests are read line by line, so this order has to match the list in the Python script.
    for (const char* algorithm : { "MD5", "SHA-1", "SHA-256", "SHA-384", "SHA-512" }) {
        SCOPED_TRACE(algorithm);
        std::string line;
        std::getline(lines, line);
        auto parameters = params({ { "arg0", str("abc") } });
        // MD5 is left unnamed on purpose, which checks that it is the algorithm used when none is
        // given.
        if (std::string(algorithm) != "MD5")
            parameters.set("algorithm", str(algorithm));
        EXPECT_EQ(textOf(hash.evaluate(parameters)), line);
    }
    std::string hexInput;
    // The loop has used up five lines, so this reads the sixth. It equals the macro's result only
    // if "4869" is decoded to two bytes before hashing; the hash of the four characters would
    // differ.
    std::getline(lines, hexInput);
    EXPECT_EQ(textOf(hash.evaluate(params({ { "arg0", str("4869") }, { "input_format", str("base16") } }))), hexInput);
    // Algorithm names are matched with their case: "SHA-256" works above, while "sha-256" is
    // refused and logged.
    auto messages = logged([&] {
        EXPECT_EQ(
            textOf(hash.evaluate(params({ { "arg0", str("abc") }, { "algorithm", str("sha-256") } }))), "<default>");
    });
    EXPECT_EQ(messages, std::vector<std::string> { "TagManager error: Hash error. Algorithm: sha-256" });
    // Bad hexadecimal input answers the default value instead of raising out of the evaluation.
    EXPECT_NO_THROW(EXPECT_EQ(
        textOf(hash.evaluate(params({ { "arg0", str("0G") }, { "input_format", str("base16") } }))), "<default>"));
    // A default value as input is passed on as the default value instead of being hashed as empty
    // text.
    EXPECT_EQ(textOf(hash.evaluate(params({ { "arg0", TAGTypes::defaultValue() } }))), "<default>");
}

TEST(TAGTextMacros, Joiner)
{
    struct Case {
        TAGParameters parameters;
        const char* expected;
    };
    // Without parameters, items are joined with nothing between them and keys are tied to values
    // by "=", hence "k1=v1k2=v2". Backslash escaping covers the separators in use and the
    // backslash itself. URL escaping works on keys and values before joining, so the "&" inside
    // "c&d" becomes %26 and can't be taken for a separator. A value that is neither list nor map
    // passes through, and an unknown escape name gives the default value.
    std::vector<Case> cases {
        { params({ { "arg0", list({ str("a"), str("b"), str("c") }) }, { "item_separator", str(",") } }), "a,b,c" },
        { params({ { "arg0", map({ { "k1", str("v1") }, { "k2", str("v2") } }) } }), "k1=v1k2=v2" },
        { params(
              { { "arg0", list({ str("x,y\\z") }) }, { "item_separator", str(",") }, { "escape", str("backslash") } }),
            "x\\,y\\\\z" },
        // Separators are escaped as whole characters: "。" shares its first two bytes with "、"
        // and "（" its first two with "：", and neither gets a backslash.
        { params({ { "arg0", list({ str("a、b。c"), str("d") }) }, { "item_separator", str("、") },
              { "escape", str("backslash") } }),
            "a\\、b。c、d" },
        { params({ { "arg0", map({ { "k：", str("（v）") } }) }, { "key_value_separator", str("：") },
              { "escape", str("backslash") } }),
            "k\\：：（v）" },
        { params(
              { { "arg0", map({ { "a b", str("c&d") } }) }, { "item_separator", str("&") }, { "escape", str("url") } }),
            "a%20b=c%26d" },
        { params({ { "arg0", str("plain") } }), "plain" },
        { params({ { "arg0", str("x") }, { "escape", str("html") } }), "<default>" },
    };
    TAGJoinerMacro joiner;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(textOf(joiner.evaluate(cases[i].parameters)), cases[i].expected);
    }
}

TEST(TAGTextMacros, RegexGroup)
{
    struct Case {
        TAGParameters parameters;
        const char* expected;
    };
    // Group 1 is taken when no group is named, and group 0 is the whole match. A group the pattern
    // doesn't have, a negative or non-numeric group, a pattern that fails to match or compile, and
    // a group that took no part in the match, such as (x)? in "ab", all give the default value.
    std::vector<Case> cases {
        { params({ { "arg0", str("order-1234") }, { "arg1", str("order-(\\d+)") } }), "1234" },
        { params({ { "arg0", str("order-1234") }, { "arg1", str("order-(\\d+)") }, { "group", integer(0) } }),
            "order-1234" },
        { params({ { "arg0", str("order-1234") }, { "arg1", str("order-(\\d+)") }, { "group", integer(2) } }),
            "<default>" },
        { params({ { "arg0", str("ABC") }, { "arg1", str("(abc)") }, { "ignore_case", boolean(true) } }), "ABC" },
        { params({ { "arg0", str("ABC") }, { "arg1", str("(abc)") } }), "<default>" },
        { params({ { "arg0", str("ab") }, { "arg1", str("a(x)?b") } }), "<default>" },
        { params({ { "arg0", str("ab") }, { "arg1", str("(") } }), "<default>" },
        { params({ { "arg0", str("ab") }, { "arg1", str("(a)") }, { "group", integer(-1) } }), "<default>" },
        { params({ { "arg0", str("ab") }, { "arg1", str("(a)") }, { "group", str("x") } }), "<default>" },
    };
    TAGRegexGroup regex;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(textOf(regex.evaluate(cases[i].parameters)), cases[i].expected);
    }
    // Evaluates the malformed pattern once more, since the table can't tell a bad pattern from one
    // that simply didn't match; only the log line does.
    auto messages = logged([&] { regex.evaluate(params({ { "arg0", str("ab") }, { "arg1", str("(") } })); });
    EXPECT_EQ(messages, std::vector<std::string> { "TagManager error: Invalid regex pattern: (" });
}

TEST(TAGTextMacros, CatastrophicPatternsStopAtTheTimeLimit)
{
    TAGRegexGroup regex;
    // The subject is 64 times "a" and then "!", with no "b" or "c" in it, so neither pattern can
    // match. Nested repetition lets a backtracking matcher split the run of "a" in exponentially
    // many ways before it gives up.
    std::string subject(64, 'a');
    subject += "!";
    EXPECT_EQ(textOf(regex.evaluate(params({ { "arg0", str(subject) }, { "arg1", str("((a+)+)+b") } }))), "<default>");
    auto re = std::make_shared<TAGRegex>();
    // Stopping at the limit looks the same to the caller as finding no match: false here, and the
    // default value from the group macro above.
    EXPECT_FALSE(re->evaluate(params({ { "arg0", str(subject) }, { "arg1", str("(a|aa)*c") } }))->boolean);
}
