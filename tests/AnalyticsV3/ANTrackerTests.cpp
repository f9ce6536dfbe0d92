/*
 * Exercises the tracker alone first, with a sender that keeps the models it is handed, and then
 * the shared service with its own dispatcher and data store. A hit starts as a dictionary, goes
 * through a tracker's send() and ends as a model in the sender or a record in the store, where its
 * fields are read back. Cases that touch the shared service begin with test::runInOwnProcess(),
 * since its trackers, default tracker and settings belong to the process. The fixture is built
 * before the service is first used, because it supplies the clock and the logger the checks read.
 */
#include "Analytics/ANBatchingDispatcher.h"
#include "Analytics/ANDataStore.h"
#include "Analytics/ANDictionaryBuilder.h"
#include "Analytics/ANService.h"
#include "Analytics/ANTrackerImpl.h"
#include "Analytics/ANTrackerModel.h"
#include "Analytics/ANUsageTracker.h"
#include "AnalyticsTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

// Counts what a tracker hands on, so the token bucket is seen without a store or a network.
class CountingSender final : public ANDispatchSender {
public:
    void queueDispatch(const ns::Dictionary&) override { ++dispatched; }
    // Takes ownership of the model, so a case can still build its dictionary long after send() has
    // returned.
    void queueModel(std::unique_ptr<ANTrackerModel> model) override
    {
        std::lock_guard guard(lock);
        models.push_back(std::move(model));
    }
    // Takes the lock because a vector's size may not be read while another thread is appending to
    // it.
    size_t count()
    {
        std::lock_guard guard(lock);
        return models.size();
    }
    std::mutex lock; // Guards models.
    std::vector<std::unique_ptr<ANTrackerModel>> models;
    std::atomic<int> dispatched { 0 };
};

// A hit that the token bucket charges for, unlike the transaction and item hits below.
ns::Dictionary screenHit() { return ANDictionaryBuilder::createAppView()->build(); }

// Each charged hit costs one credit, and credits come back at half a credit per second of the
// fixture's clock. That clock moves only through advance(), so the counts are exact however slowly
// the test runs.
TEST(ANTrackerImpl, TokenBucketOnTheVirtualClock)
{
    antest::AnalyticsFixture fixture;
    auto sender = std::make_shared<CountingSender>();
    auto tracker = ANTrackerImpl::trackerWithDispatcher(sender, "bucket");
    for (int i = 0; i < 60; ++i)
        tracker->send(screenHit());
    EXPECT_EQ(sender->count(), 60u);
    // The sixty-first hit finds the bucket empty: it is dropped with a warning, not kept for
    // later.
    tracker->send(screenHit());
    EXPECT_EQ(sender->count(), 60u);
    EXPECT_EQ(fixture.logger().count("Excessive tracking detected and throttled."), 1u);
    // Commerce hits are exempt and cost nothing.
    double credits = tracker->trackingCredits();
    tracker->send(
        ANDictionaryBuilder::createTransactionWithId("T", "shop", ns::Value(1), ns::Value(0), ns::Value(0), "EUR")
            ->build());
    tracker->send(
        ANDictionaryBuilder::createItemWithTransactionId("T", "pen", "s", "c", ns::Value(1), ns::Value(1), "EUR")
            ->build());
    EXPECT_EQ(sender->count(), 62u);
    // Exact equality of doubles is fine here: the clock has not moved, so nothing was refilled,
    // and the two commerce hits took nothing.
    EXPECT_EQ(tracker->trackingCredits(), credits);

    fixture.env().advance(1.0);
    tracker->send(screenHit());
    EXPECT_EQ(sender->count(), 62u) << "half a credit is not a send";
    // Three seconds have now passed since the bucket ran dry, which makes 1.5 credits: the next
    // hit takes one, and the 0.5 left over refuses the one after it.
    fixture.env().advance(2.0);
    tracker->send(screenHit());
    EXPECT_EQ(sender->count(), 63u);
    tracker->send(screenHit());
    EXPECT_EQ(sender->count(), 63u);
    // A long pause refills to 60, not beyond.
    fixture.env().advance(3600);
    // An hour at half a credit per second would give 1800 credits, so the cap shows: of these 70
    // hits 60 pass, and 63 + 60 = 123.
    for (int i = 0; i < 70; ++i)
        tracker->send(screenHit());
    EXPECT_EQ(sender->count(), 123u);
}

TEST(ANTrackerImpl, FieldsAndTheFinalDictionary)
{
    if (!test::runInOwnProcess())
        return;
    antest::AnalyticsFixture fixture;
    auto sender = std::make_shared<CountingSender>();
    // Without a sender there is no tracker at all: the factory returns null and logs the reason.
    EXPECT_FALSE(ANTrackerImpl::trackerWithDispatcher(nullptr, "x"));
    EXPECT_EQ(fixture.logger().count("initialization failed: dispatcher is required."), 1u);
    auto tracker = ANTrackerImpl::trackerWithDispatcher(sender, "fields");
    tracker->set("&cd1", "blue");
    tracker->set("&cd2", std::nullopt);
    EXPECT_EQ(tracker->get("&cd1"), "blue");
    EXPECT_EQ(tracker->get("&cd2"), std::nullopt);
    // The fixture's device is the default phone.
    EXPECT_EQ(tracker->get("&sr"), "320x568");
    EXPECT_EQ(tracker->get("&ul"), "en-gb");

    ns::Dictionary fields;
    // The caller tries to override two fields that the library fills in itself. The model is
    // expected to answer with the library's "1" and "mi3.0.3c", so these settings lose.
    fields.set("&t", "event");
    fields.set("&v", "9");
    fields.set("&_v", "forged");
    tracker->send(fields);
    ns::Dictionary noType;
    // A hit without a type is logged but still handed on, which is why the sender holds two models
    // below.
    tracker->send(noType);
    EXPECT_EQ(fixture.logger().count("Bad or missing hit type."), 1u);
    ASSERT_EQ(sender->count(), 2u);
    auto first = sender->models[0]->buildDictionary();
    auto second = sender->models[1]->buildDictionary();
    EXPECT_EQ(first.get("&v").string(), "1");
    EXPECT_EQ(first.get("&_v").string(), "mi3.0.3c");
    EXPECT_EQ(first.get("&cd1").string(), "blue");
    EXPECT_TRUE(first.get("&cd2").isNull());
    EXPECT_EQ(first.get("anVersion").string(), "3.03c");
    // The two hits are compared with each other because only the step of one between consecutive
    // hits is fixed, not the number the count starts from.
    EXPECT_EQ(std::stoull(second.get("&z").string()), std::stoull(first.get("&z").string()) + 1);
    EXPECT_EQ(first.get("&t").string(), "event");
    // Fields passed to send() belong to that hit alone: the first hit's type did not stay on the
    // tracker, or it would show up here.
    EXPECT_FALSE(second.contains("&t"));
}

TEST(ANService, TrackersByNameAndTheDefaultTracker)
{
    if (!test::runInOwnProcess())
        return;
    antest::AnalyticsFixture fixture;
    auto& service = ANService::sharedInstance();
    // A name of nothing but whitespace counts as empty, so both calls are refused and each logs
    // once.
    EXPECT_FALSE(service.trackerWithTrackingId(" \t\n"));
    EXPECT_FALSE(service.trackerWithTrackingId(""));
    EXPECT_EQ(fixture.logger().count("Nil or empty name supplied. Cannot create tracker."), 2u);
    // The name is trimmed but the tracking id is stored as it was given, spaces included; later
    // lookups have to use the trimmed form.
    auto first = service.trackerWithTrackingId("  UA-12345678-1 ");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name(), "UA-12345678-1");
    EXPECT_EQ(first->get("&tid"), "  UA-12345678-1 ");
    // The name is already taken, so the existing tracker comes back and the id passed with it is
    // ignored.
    EXPECT_EQ(service.trackerWithName("UA-12345678-1", "UA-other"), first);
    EXPECT_EQ(first->get("&tid"), "  UA-12345678-1 ");
    EXPECT_EQ(service.defaultTracker(), first);
    // The first tracker created became the default, and creating another does not replace it.
    auto second = service.trackerWithTrackingId("UA-2");
    EXPECT_EQ(service.defaultTracker(), first);
    service.removeTrackerByName("unknown");
    EXPECT_EQ(service.trackers().size(), 2u);
    // Removing the default tracker leaves the service without one; the remaining tracker is not
    // promoted in its place.
    service.removeTrackerByName("UA-12345678-1");
    EXPECT_EQ(service.defaultTracker(), nullptr);
    EXPECT_EQ(service.trackers().size(), 1u);
}

// A default tracker that its owner let go is never used afterwards.
TEST(ANService, DefaultTrackerNeverDangles)
{
    if (!test::runInOwnProcess())
        return;
    antest::AnalyticsFixture fixture;
    auto& service = ANService::sharedInstance();
    {
        // Made directly, not through the service's registry, so this local variable is what keeps
        // the tracker alive. setDefaultTracker() does not prolong its life, and the end of the
        // block destroys it.
        auto tracker = ANTrackerImpl::trackerWithDispatcher(service.dispatcher(), "temporary");
        service.setDefaultTracker(tracker);
        EXPECT_EQ(service.defaultTracker(), tracker);
    }
    EXPECT_EQ(service.defaultTracker(), nullptr);
}

// Calls leave letters behind, and the next hit carries off those collected since the last reading.
// Letters from earlier calls are therefore read away first, or they would appear in the first hit.
TEST(ANService, UsageLettersOfTheKitTrackersStartSequence)
{
    if (!test::runInOwnProcess())
        return;
    antest::AnalyticsFixture fixture;
    auto& service = ANService::sharedInstance();
    (void)ANUsageTracker::getUsageSequence();
    // The order and number of calls from here on decide the expected strings. The setup accounts
    // for e, t and n, which only the first hit carries; o, y and L come from the steps inside the
    // send lambda and so appear in both.
    service.setTrackUncaughtExceptions(true);
    service.setDispatchInterval(0);
    service.logger()->setLogLevel(1);
    service.trackerWithTrackingId("UA-12345678-1");
    auto send = [&] {
        auto tracker = service.defaultTracker();
        auto builder = ANDictionaryBuilder::createEventWithCategory("App", "version", "1.0", ns::Value(-1));
        tracker->send(builder->build());
    };
    send();
    send();
    ANService::sharedInstance().dispatcher();
    auto dispatcher = service.dispatcher();
    // The letters travel in the hits.
    std::vector<std::string> usages;
    // Hits reach the store asynchronously, so both have to be there before they are fetched.
    ASSERT_TRUE(fixture.waitFor([&] { return dispatcher->dataStore()->hitCount() == 2; }));
    auto hits = *dispatcher->dataStore()->fetchHits(0);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].parameters.get("&_u").string(), ".etnoyL");
    EXPECT_EQ(hits[1].parameters.get("&_u").string(), ".oyL");
    service.setTrackUncaughtExceptions(false);
}

// Each thread has a tracker of its own name, so what they contend for is the service, the
// dispatcher and the usage letters. Six threads with eight hits each make 48 hits.
TEST(ANService, TrackersFromManyThreadsWhileTheDispatcherRuns)
{
    if (!test::runInOwnProcess())
        return;
    antest::AnalyticsFixture fixture;
    auto& service = ANService::sharedInstance();
    service.setDispatchInterval(0);
    // Switched on before the threads start, so that no hit goes out to the network.
    ANURLConnection::setDryRun(true);
    auto dispatcher = service.dispatcher();
    constexpr int kThreads = 6;
    constexpr int kHits = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto tracker = service.trackerWithName(ns::format("tracker-%d", t), "UA-1");
            for (int i = 0; i < kHits; ++i) {
                tracker->set("&cd1", ns::format("%d", i));
                tracker->send(ANDictionaryBuilder::createEventWithCategory("c", "a", "l", ns::Value(i))->build());
                // True for i = 0, 3 and 6, so each thread asks for three dispatches while others
                // are still queueing hits.
                if (i % 3 == 0)
                    service.dispatch();
                (void)service.defaultTracker();
                (void)ANUsageTracker::getUsageSequence();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Every hit reaches the store and leaves it (dry run answers 200).
    ASSERT_TRUE(fixture.waitFor([&] {
        // Asked again on each poll, so that hits stored after the threads' last dispatch are sent
        // as well. The saved count is part of the condition because the store can also look empty
        // before the hits have arrived in it.
        service.dispatch();
        return fixture.logger().count("Saved hit:") == size_t(kThreads * kHits) && !service.hasPendingHits();
    }));
    // Exactly 48 successes: fewer would mean a lost hit, more a hit sent twice.
    EXPECT_EQ(fixture.logger().count("hit(s) Successfully dispatched"), size_t(kThreads * kHits));
    ANURLConnection::setDryRun(false);
}

} // namespace
