/*
 * Checks the exact text of analytics hits, from an event through to the HTTP request. Tests stamp
 * an event with fixed values, build its hits and compare single parameters or the whole text; some
 * hand a hit to a dispatcher, which adds the queue time and writes a request that is compared but
 * not sent. The queue time and query helpers are also tested directly. Each test that builds hits
 * creates its Device first, because the expected texts depend on the clock and locale in force.
 */
#include "AnalyticsTestSupport.h"

#include "Analytics/ALDataDispatcher.h"
#include "Analytics/ALErrors.h"
#include "Analytics/ALHitBuilder.h"
#include "Analytics/ALRecords.h"
#include "Analytics/ALUtils.h"
#include "kit/QVDeviceTraits.h"
#include "ns/Locale.h"
#include "ns/Log.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

using namespace analytics_test;

namespace {

// The worked example's event: stamped with the first visit of store 987654321.
ALEvent stampedEvent(ALEventKind kind, std::optional<std::string> category, std::optional<std::string> action,
    std::optional<std::string> label, int value)
{
    ALEvent event(kind, std::nullopt, std::move(category), std::move(action), std::move(label), value);
    // Fixed values keep the output predictable: this one becomes utmn, and the visitor, the three
    // timestamps and the visit count become the utmcc text
    // 1.987654321.1386640000.1386640000.1386640000.1.
    event.randomVal = 1234567;
    event.visitorId = 987654321;
    event.timestampFirst = event.timestampPrevious = event.timestampCurrent = 1386640000;
    event.visits = 1;
    return event;
}

// Takes the event by reference because building writes to it: the account id is left in it
// afterwards. A refused event fails the test here and gives an empty list, so callers check the
// size or use at(0), which throws, rather than read past the end.
std::vector<std::string> build(ALEvent& event, std::vector<std::string> accounts = { "UA-12345678-1" })
{
    ALHitBuilder builder;
    builder.setAccountIDs(std::move(accounts));
    auto hits = builder.constructHitRequestPath(event, nullptr);
    EXPECT_FALSE(hits.isError());
    return hits.isError() ? std::vector<std::string> {} : hits.value();
}

} // namespace

TEST(ALHitFormat, TheWorkedExampleByteForByte)
{
    // Half a millisecond past the example's instant, so the truncation to milliseconds is exact.
    Device device(1386640000.1235);
    auto event = stampedEvent(ALEventKind::Event, "App", "version", "11", -1);
    auto hits = build(event);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0],
        "/__utm.gif?utmwv=4.9.1mi&utmn=1234567&utmt=event&utme=5(App*version*11)&utmcs=UTF-8&utmsr=320x568&utmsc="
        "24-bit&utmul=en-us&utmac=UA-12345678-1&utmcc=__utma%3D1.987654321.1386640000.1386640000.1386640000.1%3B&"
        "utmht=1386640000123");

    // The hit was stamped 1386640000123 in utmht, so 2.5 seconds later its request must carry
    // utmqt=2500. The hit text itself has no utmqt yet; the dispatcher appends it when it makes
    // the request.
    device.environment().advance(2.5);
    ALDataDispatcher dispatcher(nullptr, "Analytics", "1.5.1");
    dispatcher.setDestinationHost("collector.example");
    ALHit hit(hits[0], 1);
    auto request = dispatcher.constructRequestFromHit(hit);
    EXPECT_EQ(request,
        "GET " + hits[0]
            + "&utmqt=2500 HTTP/1.1\r\nHost: collector.example\r\nUser-Agent: Analytics/1.5.1 (iPhone; U; CPU iPhone "
              "OS 7.1 like Mac OS X; en-us)\r\n\r\n");
}

// The value is written only when it is not negative: 7 gives (7) and 0 gives (0), while -1 and -40
// leave the parentheses out. A missing label drops its asterisk too. In the last case the escape
// character is itself escaped: ' becomes '0, ) becomes '1, * becomes '2 and ! becomes '3.
TEST(ALHitFormat, EventTextsOfTheEdgeCases)
{
    Device device;
    struct Case {
        const char* category;
        const char* action;
        std::optional<std::string> label;
        int value;
        const char* utme;
    } cases[] = {
        { "App", "version", "11", -1, "5(App*version*11)" },
        { "App", "version", "11", 7, "5(App*version*11)(7)" },
        { "App", "version", std::nullopt, -1, "5(App*version)" },
        { "App", "version", "11", 0, "5(App*version*11)(0)" },
        { "App", "version", "11", -40, "5(App*version*11)" },
        // Field separators inside a field are escaped, so the text still splits into its fields.
        { "a*b", "c)d", "e'f!", -1, "5(a'2b*c'1d*e'0f'3)" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.utme);
        auto event = stampedEvent(ALEventKind::Event, c.category, c.action, c.label, c.value);
        auto hits = build(event);
        ASSERT_EQ(hits.size(), 1u);
        // The parameter is compared as it stands in the hit, still percent-encoded, so the
        // readable expected text is encoded first.
        EXPECT_EQ(parameter(hits[0], "utme"), ALUtils::urlEncodeString(std::string_view(c.utme)));
    }
}

// The kind decides utmt, not the category: an event whose category equals the pageview marker must
// still be written as an event.
TEST(ALHitFormat, AnEventNamedLikeThePageviewMarkerStaysAnEvent)
{
    Device device;
    auto event = stampedEvent(ALEventKind::Event, kALPageviewCategory, "tap", std::nullopt, -1);
    auto hits = build(event);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(parameter(hits[0], "utmt"), "event");
}

TEST(ALHitFormat, CustomVariablesAreEscapedOnceInPageviewsAndTwiceInEvents)
{
    Device device;
    auto buffer = std::make_shared<ALCustomVariableBuffer>();
    buffer->addCustomVariable(ALCustomVariable(1, "Age", "25", 1));
    // The parameter text can be made from an event that was never stamped. Group 8 holds names, 9
    // values and 11 the last constructor argument, each entry led by the variable's index.
    EXPECT_EQ(ALHitBuilder::customVariableParamsForEvent([&] {
        ALEvent event(ALEventKind::Pageview, "/", kALPageviewCategory, std::nullopt, std::nullopt, 0);
        event.customVariableBuffer = buffer;
        return event;
    }()),
        "8(1!Age)9(1!25)11(1!1)");

    // A new buffer, so that the first variable does not show up in the hits below. Its name tests
    // the separator escape and its value the percent encoding.
    buffer = std::make_shared<ALCustomVariableBuffer>();
    buffer->addCustomVariable(ALCustomVariable(3, "a*b", "50%", 2));
    auto pageview = stampedEvent(ALEventKind::Pageview, kALPageviewCategory, std::nullopt, std::nullopt, 0);
    pageview.pagePath = "/home";
    pageview.customVariableBuffer = buffer;
    auto pageviewHit = build(pageview).at(0);
    // One encoding turns 50% into 50%25. The asterisk was already replaced by '2, which percent
    // encoding leaves alone.
    EXPECT_EQ(parameter(pageviewHit, "utme"), "8(3!a'2b)9(3!50%25)11(3!2)");
    EXPECT_EQ(parameter(pageviewHit, "utmp"), "%2Fhome");

    auto event = stampedEvent(ALEventKind::Event, "c", "a", std::nullopt, -1);
    event.customVariableBuffer = buffer;
    // The same buffer in an event is encoded once more, so 50%25 becomes 50%2525, and it follows
    // the event's own 5(...) group.
    EXPECT_EQ(parameter(build(event).at(0), "utme"), "5(c*a)8(3!a'2b)9(3!50%2525)11(3!2)");
}

// One event yields one hit per account, in the order of the accounts. The random value belongs to
// the event, so the hits share it.
TEST(ALHitFormat, EveryAccountGetsItsHitWithTheSameRandomValue)
{
    Device device;
    auto event = stampedEvent(ALEventKind::Event, "App", "tap", std::nullopt, -1);
    auto hits = build(event, { "UA-1-1", "UA 2/2" });
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(parameter(hits[0], "utmac"), "UA-1-1");
    // The account id is encoded like every other text.
    EXPECT_EQ(parameter(hits[1], "utmac"), "UA%202%2F2");
    EXPECT_EQ(parameter(hits[0], "utmn"), parameter(hits[1], "utmn"));
    // The event keeps the last account used, in its plain form; only the hit text is encoded.
    EXPECT_EQ(event.accountId, "UA 2/2");
}

TEST(ALHitFormat, ATransactionOrItemWithoutItsRecordIsRefused)
{
    Device device;
    // Only the kind is set here, never the transaction or item record, so the builder has nothing
    // to write and must return an error instead of a hit.
    for (auto kind : { ALEventKind::Transaction, ALEventKind::Item }) {
        auto event = stampedEvent(kind, "x", "", "", -1);
        ALHitBuilder builder;
        builder.setAccountIDs({ "UA-1-1" });
        auto hits = builder.constructHitRequestPath(event, nullptr);
        ASSERT_TRUE(hits.isError());
        EXPECT_EQ(hits.error().domain(), kALPersistentEventStoreErrorDomain);
        EXPECT_EQ(hits.error().code(), kALErrorInvalidInput);
    }
}

TEST(ALHitFormat, ALocaleWithoutCountryWritesTheLanguageAlone)
{
    Device device;
    // Only the country comes from the locale: "de" has none, so the "-us" goes, while the language
    // stays "en" and does not turn into "de". The user agent must follow the same rule.
    ns::Locale::setCurrent(ns::Locale("de"));
    auto event = stampedEvent(ALEventKind::Event, "App", "tap", std::nullopt, -1);
    EXPECT_EQ(parameter(build(event).at(0), "utmul"), "en");
    EXPECT_EQ(ALDataDispatcher::makeUserAgent("Analytics", "1.5.1"),
        "Analytics/1.5.1 (iPhone; U; CPU iPhone OS 7.1 like Mac OS X; en)");
}

TEST(ALHitFormat, ServerTimeAndAnonymizedHits)
{
    Device device;
    auto event = stampedEvent(ALEventKind::Event, "App", "tap", std::nullopt, -1);
    event.useServerTime = true;
    event.anonymizeIp = true;
    auto hit = build(event).at(0);
    EXPECT_EQ(parameter(hit, "utmht"), "");
    EXPECT_EQ(parameter(hit, "aip"), "1");
    // With server time the hit carries no build time to measure from, so adding a queue time must
    // leave the text unchanged.
    EXPECT_EQ(ALUtils::addQueueTimeParameter(hit, 99), hit);
}

// The queue time is worked out from the stored text each time, and the result goes to sentString.
// Were sentString used as the source, a second request for the same hit would carry two utmqt
// parameters.
TEST(ALHitFormat, QueueTimeIsMeasuredOnceFromTheStoredText)
{
    Device device(1386640000.0005);
    auto event = stampedEvent(ALEventKind::Event, "App", "tap", std::nullopt, -1);
    ALHit hit(build(event).at(0), 1);
    ALDataDispatcher dispatcher(nullptr, "Analytics", "1.5.1");
    device.environment().advance(60);
    dispatcher.constructRequestFromHit(hit);
    EXPECT_EQ(parameter(hit.sentString, "utmqt"), "60000");
    device.environment().advance(1);
    // Built again within one dispatch (a new connection after the server ended pipelining).
    dispatcher.constructRequestFromHit(hit);
    // 60 + 1 seconds since the build, not 1 second since the previous request.
    EXPECT_EQ(parameter(hit.sentString, "utmqt"), "61000");
    // First and last position agree only if utmqt occurs once; the check above has already shown
    // that it is there.
    EXPECT_EQ(hit.sentString.find("utmqt"), hit.sentString.rfind("utmqt"));
}

// Four texts that must come back unchanged: a build time that is no number, one that is zero, none
// at all, and two of them. Only the first two are logged, as the exact list of messages shows.
TEST(ALHitFormat, AnUnreadableBuildTimeIsLoggedAndLeftAlone)
{
    ns::LogCapture capture;
    EXPECT_EQ(ALUtils::addQueueTimeParameter("/__utm.gif?a=1&utmht=x1", 5), "/__utm.gif?a=1&utmht=x1");
    EXPECT_EQ(ALUtils::addQueueTimeParameter("/__utm.gif?a=1&utmht=0", 5), "/__utm.gif?a=1&utmht=0");
    EXPECT_EQ(ALUtils::addQueueTimeParameter("/__utm.gif?a=1", 5), "/__utm.gif?a=1");
    EXPECT_EQ(ALUtils::addQueueTimeParameter("/__utm.gif?utmht=1&utmht=2", 5), "/__utm.gif?utmht=1&utmht=2");
    EXPECT_EQ(capture.messages(),
        (std::vector<std::string> { "Error parsing utmht parameter: x1", "Error parsing utmht parameter: 0" }));
}

// The limit applies to the hit's own text, before the path prefix is added: 2036 characters still
// go as GET and 2037 as POST. The hits have no utmht, so no queue time changes the text.
TEST(ALHitFormat, LongHitsArePostedAfter2036Characters)
{
    Device device;
    ALDataDispatcher dispatcher(nullptr, "Analytics", "1.5.1");
    dispatcher.setDestinationHost("h");
    dispatcher.setDestinationPathPrefix("/pre");
    for (size_t length : { size_t(2036), size_t(2037) }) {
        SCOPED_TRACE(length);
        std::string hit = "/__utm.gif?utmwv=4.9.1mi&x=";
        // The start is 27 characters long, so 2009 or 2010 letters fill the hit up to the wanted
        // length.
        hit += std::string(length - hit.size(), 'a');
        ALHit stored(hit, 1);
        auto request = dispatcher.constructRequestFromHit(stored);
        if (length == 2036) {
            EXPECT_EQ(request.rfind("GET /pre/__utm.gif?utmwv", 0), 0u);
        } else {
            // In a POST the query moves into the body without its question mark: 2037 - 11 = 2026
            // bytes, which Content-Length must state. The path gains "/p" after the prefix.
            auto query = hit.substr(hit.find('?') + 1);
            EXPECT_EQ(request,
                "POST /pre/p/__utm.gif HTTP/1.1\r\nHost: h\r\nUser-Agent: " + dispatcher.userAgent()
                    + "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(query.size()) + "\r\n\r\n"
                    + query);
        }
    }
}

// A repeated name keeps its last value, a name without an equals sign has no value, and only the
// first equals sign splits, so c is "x=y". A lone equals sign gives an empty name with an empty
// value, which differs from no value.
TEST(ALHitFormat, QuerySplitting)
{
    auto params = ALUtils::paramsFromQuery(std::string("a=1&b&c=x=y&a=2&="));
    EXPECT_EQ(params.at("a"), "2");
    EXPECT_EQ(params.at("b"), std::nullopt);
    EXPECT_EQ(params.at("c"), "x=y");
    EXPECT_EQ(params.at(""), "");
    EXPECT_TRUE(ALUtils::paramsFromQuery(std::nullopt).empty());
    EXPECT_EQ(ALUtils::systemLanguageFromLanguages({}), "en");
    // The first language of the list counts and is put in lower case; an empty list falls back to
    // "en".
    EXPECT_EQ(ALUtils::systemLanguageFromLanguages({ "zh-Hans", "en" }), "zh-hans");
}

// Python's parse_qsl decodes every parameter of the hits of a table of calls; each decoded text must
// be the text that went in, CJK and emoji included.
TEST(ALHitFormat, ParametersReadBackByPython)
{
    Device device;
    struct Expected {
        std::string hit;
        std::vector<std::pair<std::string, std::string>> parameters;
    };
    std::vector<Expected> table;
    // Takes the event by value, so the account id that building writes goes into a copy.
    auto add = [&](ALEvent event, std::vector<std::pair<std::string, std::string>> parameters) {
        table.push_back({ build(event).at(0), std::move(parameters) });
    };

    auto pageview = stampedEvent(ALEventKind::Pageview, kALPageviewCategory, std::nullopt, std::nullopt, 0);
    pageview.pagePath = "/课程/表 & more?😀";
    add(pageview, { { "utmp", "/课程/表 & more?😀" }, { "utmac", "UA-12345678-1" }, { "utmul", "en-us" } });

    auto event = stampedEvent(ALEventKind::Event, "考试", "添加 exam", "标签=😀&x", 3);
    event.pagePath = "/home";
    add(event, { { "utmt", "event" }, { "utme", "5(考试*添加 exam*标签=😀&x)(3)" }, { "utmp", "/home" } });

    auto withVariables = stampedEvent(ALEventKind::Event, "c", "a", std::nullopt, -1);
    withVariables.customVariableBuffer = std::make_shared<ALCustomVariableBuffer>();
    withVariables.customVariableBuffer->addCustomVariable(ALCustomVariable(2, "年级", "大一 😀", 1));
    // The variables of an event are encoded twice and Python decodes once, so one layer of percent
    // encoding is still expected here, while the 5(...) group reads back plain.
    add(withVariables, { { "utme", "5(c*a)8(2!%E5%B9%B4%E7%BA%A7)9(2!%E5%A4%A7%E4%B8%80%20%F0%9F%98%80)11(2!1)" } });

    auto transaction = stampedEvent(ALEventKind::Transaction, kALTransactionCategory, "", "", -1);
    // Amounts are written with six decimals, but the 0 must come out as an empty parameter, not as
    // 0.000000.
    transaction.transaction = ALTransaction("订单-1", "商店 & Co", 12.5, 0, 1.25);
    add(transaction,
        { { "utmt", "tran" }, { "utmtid", "订单-1" }, { "utmtst", "商店 & Co" }, { "utmtto", "12.500000" },
            { "utmttx", "" }, { "utmtsp", "1.250000" }, { "utmtci", "" } });

    auto item = stampedEvent(ALEventKind::Item, kALItemCategory, "", "", -1);
    // The missing fourth field must still appear in the hit, as an empty utmiva.
    item.item = ALItem { "订单-1", "SKU/1", "书 😀", std::nullopt, 3.5, 2 };
    add(item,
        { { "utmt", "item" }, { "utmtid", "订单-1" }, { "utmipc", "SKU/1" }, { "utmipn", "书 😀" }, { "utmiva", "" },
            { "utmipr", "3.500000" }, { "utmiqt", "2" } });

    std::string input;
    for (auto& entry : table)
        input += entry.hit + "\n";
    // One hit per line goes in and one JSON object per line comes out, in the same order. Blank
    // values are kept so that empty parameters can be checked, strict parsing makes a malformed
    // query raise an error, and ensure_ascii=False leaves CJK and emoji as they are for the
    // comparison.
    auto output = test::python(R"(
import sys, json, urllib.parse
for line in sys.stdin.read().splitlines():
    query = line.split("?", 1)[1]
    print(json.dumps(dict(urllib.parse.parse_qsl(query, keep_blank_values=True, strict_parsing=True)), ensure_ascii=False))
)",
        {}, input);
    std::istringstream lines(output);
    for (auto& entry : table) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        SCOPED_TRACE(line);
        for (auto& [name, value] : entry.parameters) {
            // Matches the "name": "value" form of json.dumps, with its space after the colon. A
            // value holding a quote or backslash would be escaped there and not match; the table
            // has none.
            auto quoted = "\"" + name + "\": \"" + value + "\"";
            EXPECT_NE(line.find(quoted), std::string::npos) << quoted;
        }
        // Every event in the table comes from stampedEvent, so all hits share this cookie text,
        // whose inner equals sign and semicolon must survive the decoding.
        EXPECT_NE(
            line.find("\"utmcc\": \"__utma=1.987654321.1386640000.1386640000.1386640000.1;\""), std::string::npos);
    }
}
