/*
 * Fires container tags through a tag runtime and checks what comes out at the far end: analytics
 * hits as requests received by a local server, a pixel hit as a row in a SQLite file. Each test
 * creates its fixture, registers the tag manager and then the analytics bridges, expands a small
 * container script, builds a runtime from it and evaluates an event by name. Delivery is not
 * immediate, so the tests poll through the fixture before they compare values.
 */
#include "Analytics/ANBatchingDispatcher.h"
#include "Analytics/ANService.h"
#include "AnalyticsTestSupport.h"
#include "TagManager/Library/TAGDataLayer.h"
#include "TagManager/Library/TAGRuntime.h"
#include "TagManager/Library/TAGStartup.h"
#include "TagManager/Library/TAGTrackingTags.h"
#include "runner/AnalyticsBridges.h"
#include "tests/tagmanager/TagManagerTestSupport.h"

#include <gtest/gtest.h>

namespace {

// Fills both evaluator parameters of the runtime; it answers every call with no value, so a tag
// here cannot get its result from custom code.
class NoCustomCalls final : public TAGCustomEvaluator {
public:
    std::optional<ns::Value> evaluate(const std::string&, const ns::Dictionary&) override { return std::nullopt; }
};

// The analytics tag of a container sends its hits through the version-3 tracker to the collection
// server, and the tracker it opened lives only for the one firing.
TEST(AnalyticsBridges, AnalyticsTagHitsReachTheCollectionServer)
{
    antest::AnalyticsFixture fixture;
    auto server = antest::CollectServer::start("200");
    ASSERT_TRUE(server);
    // Both URLs point at the same local server, so a hit is counted there whichever of the two the
    // dispatcher uses.
    ANBatchingDispatcher::setDefaultCollectionURLs(server->url("/collect"), server->url("/collect"));
    auto& service = ANService::sharedInstance();
    service.setDispatchInterval(0);
    TAGRegisterAtProcessStart();
    registerAnalyticsAtProcessStart();
    ASSERT_TRUE(std::dynamic_pointer_cast<TAGAnalyticsServiceOverAN>(TAGAnalyticsService::shared()));

    // Each ua() call adds one tag and a rule that compares the event name, so "exam" fires only
    // the UA-9 tag and "sale" only the UA-1 tag.
    auto resource = tmtest::expandContainer(R"(
b = Builder()
b.macro("_e", "event")
def ua(event, **props):
    t = b.tag("_ua", event, **props)
    p = b.predicate("_eq", arg0=Macro("event"), arg1=event)
    b.rule(pos=[p], add_tags=[t])
ua("exam", analytics_pass_through=True,
   analytics_fields={"&t": "event", "&tid": "UA-9", "&ec": "Exam", "&ea": "add", "&el": "期末"})
ua("sale", track_transaction=True, account="UA-1")
b.emit()
)");
    ASSERT_TRUE(resource);
    auto dataLayer = std::make_shared<TAGDataLayer>();
    auto runtime = TAGRuntime::runtimeWithResource(
        resource, dataLayer, std::make_shared<NoCustomCalls>(), std::make_shared<NoCustomCalls>());
    ASSERT_TRUE(runtime);
    runtime->evaluateTags("exam");
    EXPECT_EQ(service.trackers().count(TAGUniversalAnalytics::trackerName), 0u);
    // The transaction has to be in the data layer before "sale" is evaluated, since its total and
    // product supply the values expected below.
    dataLayer->push(ns::Value::dictionary(
        { { "transactionId", "T1" }, { "transactionTotal", 12.5 },
            { "transactionProducts",
                ns::Value::array({ ns::Value::dictionary({ { "name", "pen" }, { "price", 2 } }) }) } })
                        .dictionary());
    runtime->evaluateTags("sale");
    EXPECT_EQ(service.trackers().count(TAGUniversalAnalytics::trackerName), 0u);

    // Three hits are due: one event, one transaction and one item for the single product. Each
    // poll asks for another dispatch.
    ASSERT_TRUE(fixture.waitFor([&] {
        service.dispatch();
        return server->requestCount() >= 3 && !service.hasPendingHits();
    }));
    std::vector<std::vector<std::pair<std::string, std::string>>> hits;
    for (const auto& request : server->requests(3))
        hits.insert(hits.end(), request.hits.begin(), request.hits.end());
    // The wait accepts three or more requests; this exact count also catches a request that
    // carries several hits.
    ASSERT_EQ(hits.size(), 3u);
    // The marker tells a missing field from one sent with an empty value.
    auto field = [&](size_t index, const std::string& name) {
        for (const auto& [key, value] : hits[index]) {
            if (key == name)
                return value;
        }
        return std::string("<absent>");
    };
    // Rows are matched by index, so arrival order matters; fields not listed are not checked.
    const std::vector<std::vector<std::pair<std::string, std::string>>> expected {
        { { "t", "event" }, { "tid", "UA-9" }, { "ec", "Exam" }, { "ea", "add" }, { "el", "期末" } },
        { { "t", "transaction" }, { "tid", "UA-1" }, { "ti", "T1" }, { "tr", "12.5" } },
        { { "t", "item" }, { "ti", "T1" }, { "in", "pen" }, { "ip", "2" } },
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        for (const auto& [name, value] : expected[i])
            EXPECT_EQ(field(i, name), value) << name;
    }
}

} // namespace

// The pixel tag's hits reach the tag manager's dispatcher, which keeps them in "TM.sql".
TEST(AnalyticsBridges, PixelTagHitsReachTheHitStore)
{
    antest::AnalyticsFixture fixture;
    TAGRegisterAtProcessStart();
    registerAnalyticsAtProcessStart();
    // The rule has no predicate, so any event name fires the pixel tag.
    auto resource = tmtest::expandContainer(R"(
b = Builder()
t = b.tag("_img", "pixel", url="http://127.0.0.1:9/px?a=1")
b.rule(add_tags=[t])
b.emit()
)");
    ASSERT_TRUE(resource);
    auto runtime = TAGRuntime::runtimeWithResource(resource, std::make_shared<TAGDataLayer>(),
        std::make_shared<NoCustomCalls>(), std::make_shared<NoCustomCalls>());
    runtime->evaluateTags("anything");
    auto path = fixture.libraryPath("TM.sql");
    // Until the file, its table and the row exist, the query prints something other than "1\n" and
    // polling goes on.
    ASSERT_TRUE(fixture.waitFor([&] {
        return test::run({ "sqlite3", path, "SELECT count(*) FROM TAGHit" }).out == "1\n";
    }));
    EXPECT_EQ(fixture.sqlite(path, "SELECT dispatchURL FROM TAGHit"), "http://127.0.0.1:9/px?a=1\n");
}
