/*
 * Drives the shared tracker through its public calls and reads back the hit strings it stored, to
 * check validation, limits, hit parameters and what survives a stop or a second start. Each test
 * creates a Device before it touches the tracker, and those that look at hits start the tracker,
 * track something and then compare single parameters. Tests of the opt-out check move the device's
 * clock, because its answer is cached for ten minutes. Tests of ad identifiers depend on whether a
 * certain class is registered in the process.
 */
#include "AnalyticsTestSupport.h"

#include "Analytics/ALAdHitIdGenerator.h"
#include "Analytics/ALErrors.h"
#include "Analytics/ALOptOut.h"
#include "Analytics/ALPersistentHitStore.h"
#include "Analytics/ALTracker.h"
#include "Analytics/ALUtils.h"
#include "ns/Log.h"
#include "ns/Object.h"
#include "support/TestEnvironment.h"
#include "support/TestSupport.h"
#include "ui/URLRouter.h"

#include <gtest/gtest.h>

using namespace analytics_test;

namespace {

ALTracker& tracker() { return ALTracker::sharedTracker(); }

// A count of -1 asks for all hits, and peeking leaves them in the store, so a test can read them
// twice and compare. The store pointer is used without a check, so call this only after the
// tracker has been started.
std::vector<std::string> storedHits()
{
    std::vector<std::string> hits;
    for (auto& hit : tracker().persistentHitStoreForTesting()->peekHits(-1))
        hits.push_back(hit.hitString);
    return hits;
}

::testing::AssertionResult failsWith(const ns::ErrorOr<void>& result, const char* domain, int64_t code)
{
    if (!result.isError())
        return ::testing::AssertionFailure() << "succeeded";
    // Domain and code must both match. Otherwise the description of the actual error becomes the
    // failure message, which shows what came instead.
    if (result.error().domain() != domain || result.error().code() != code)
        return ::testing::AssertionFailure() << result.error().description();
    return ::testing::AssertionSuccess();
}

} // namespace

TEST(ALTracker, EverythingFailsWhileStopped)
{
    Device device;
    auto notStarted
        = [](const ns::ErrorOr<void>& result) { return failsWith(result, kALTrackerErrorDomain, kALErrorNotStarted); };
    // The same kinds of arguments are accepted by a running tracker in the tests below, so the
    // stopped state is the only reason for these calls to fail.
    EXPECT_TRUE(notStarted(tracker().trackPageview(std::string("/"))));
    EXPECT_TRUE(notStarted(tracker().trackEvent("c", "a", std::nullopt, -1)));
    EXPECT_TRUE(notStarted(tracker().setCustomVariableAtIndex(1, std::string("n"), std::string("v"))));
    EXPECT_TRUE(notStarted(tracker().addTransaction(std::string("o"), 1, std::nullopt, 0, 0)));
    EXPECT_TRUE(notStarted(tracker().addItem(std::string("o"), std::string("s"), 1, 1, std::nullopt, std::nullopt)));
    EXPECT_TRUE(notStarted(tracker().trackTransactions()));
    EXPECT_TRUE(notStarted(tracker().clearTransactions()));
    EXPECT_TRUE(notStarted(tracker().setReferrer(std::string("gclid=x"))));
    EXPECT_FALSE(tracker().dispatch());
    // This getter returns an optional and has no error to hand back, so the reason appears only in
    // the log. The capture must exist before the call.
    ns::LogCapture capture;
    EXPECT_EQ(tracker().getVisitorCustomVarAtIndex(1), std::nullopt);
    EXPECT_EQ(capture.messages().at(0), "Error: getVisitorCustomVarAtIndex called when tracker is not started");
}

TEST(ALTracker, PageviewPathsAndTheEventsThatFollowThem)
{
    Device device;
    tracker().startTrackerWithAccountID("UA-1-1", 0);
    EXPECT_TRUE(failsWith(tracker().trackPageview(std::nullopt), kALTrackerErrorDomain, kALErrorInvalidInput));
    // A missing path is an error, but an empty one is accepted and stored as "/", which reads
    // "%2F" once encoded. "home" gains a leading slash and so ends up equal to "/home".
    for (auto* path : { "", "home", "/home" })
        ASSERT_FALSE(tracker().trackPageview(std::string(path)).isError());
    // The event names no page itself; its hit carries the path of the latest pageview.
    ASSERT_FALSE(tracker().trackEvent("c", "a", std::nullopt, -1).isError());
    auto hits = storedHits();
    // A fatal check, since the lines below index into the vector. The count also shows that the
    // refused pageview stored nothing.
    ASSERT_EQ(hits.size(), 4u);
    EXPECT_EQ(parameter(hits[0], "utmp"), "%2F");
    EXPECT_EQ(parameter(hits[1], "utmp"), "%2Fhome");
    EXPECT_EQ(parameter(hits[2], "utmp"), "%2Fhome");
    EXPECT_EQ(parameter(hits[3], "utmt"), "event");
    EXPECT_EQ(parameter(hits[3], "utmp"), "%2Fhome");
}

TEST(ALTracker, ValidationAndTheMarkerCategory)
{
    Device device;
    tracker().startTrackerWithAccountID("UA-1-1", 0);
    EXPECT_TRUE(failsWith(
        tracker().trackEvent(std::nullopt, "a", std::nullopt, -1), kALTrackerErrorDomain, kALErrorInvalidInput));
    // The pageview marker as a category is an event's category like any other: it needs an action
    // and becomes an event hit.
    EXPECT_TRUE(failsWith(tracker().trackEvent(std::string(kALPageviewCategory), std::nullopt, std::nullopt, -1),
        kALTrackerErrorDomain, kALErrorInvalidInput));
    ASSERT_FALSE(tracker().trackEvent(std::string(kALPageviewCategory), "tap", std::nullopt, -1).isError());
    auto hits = storedHits();
    // The two refused calls leave no hit behind, so the accepted one is alone in the store.
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(parameter(hits[0], "utmt"), "event");
}

TEST(ALTracker, FiveHundredEventsPerWorkingState)
{
    Device device;
    tracker().setSampleRate(0); // validated and counted, not stored
    tracker().startTrackerWithAccountID("UA-1-1", 0);
    for (int i = 0; i < 500; ++i)
        ASSERT_FALSE(tracker().trackEvent("c", "a", std::nullopt, -1).isError()) << i;
    // The loop used up calls 1 to 500; this is number 501, the first to be refused.
    EXPECT_TRUE(
        failsWith(tracker().trackEvent("c", "a", std::nullopt, -1), kALTrackerErrorDomain, kALErrorTooManyEvents));
    // Starting a tracker that is already running keeps its count, so the limit still holds.
    tracker().startTrackerWithAccountID("UA-1-1", 0);
    EXPECT_TRUE(
        failsWith(tracker().trackEvent("c", "a", std::nullopt, -1), kALTrackerErrorDomain, kALErrorTooManyEvents));
    // Only a stop discards the count. The event after the new start is number 1 again.
    tracker().stopTracker();
    tracker().startTrackerWithAccountID("UA-1-1", 0);
    EXPECT_FALSE(tracker().trackEvent("c", "a", std::nullopt, -1).isError());
    EXPECT_EQ(tracker().eventsAccepted(), 1u);
}

TEST(ALTracker, CustomVariables)
{
    Device device;
    tracker().startTrackerWithAccountID("UA-1-1", 0);
    std::string limit(64, 'n');
    std::string over(65, 'n');
    // Each of these characters takes three bytes in UTF-8, so the string is 192 bytes long but has
    // just 64 characters. A limit counted in bytes would refuse it.
    std::string cjk;
    for (int i = 0; i < 64; ++i)
        cjk += "课";
    struct Case {
        unsigned index;
        std::optional<std::string> name;
        std::optional<std::string> value;
        int scope;
        bool accepted;
    } cases[] = {
        { 1, limit, limit, 3, true },
        { 2, over, "v", 3, false },
        { 2, "n", over, 3, false },
        { 51, "n", "v", 3, false },
        { 0, "n", "v", 3, false },
        { 2, "n", "v", 4, false },
        { 2, "n", "v", 0, false },
        { 2, std::nullopt, "v", 1, false },
        // 64 characters of the platform's counting, not bytes.
        { 2, "n", cjk, 1, true },
    };
    // Two rows are accepted: index 1 with scope 3 and, at the end, index 2 with scope 1. The
    // refused rows for index 2 come before it, and nothing of them may show up in the hit.
    for (auto& c : cases) {
        SCOPED_TRACE(c.index);
        auto result = tracker().setCustomVariableAtIndex(c.index, c.name, c.value, c.scope);
        if (c.accepted)
            EXPECT_FALSE(result.isError());
        else
            EXPECT_TRUE(failsWith(result, kALTrackerErrorDomain, kALErrorInvalidInput));
    }
    // Variables wait through an event that fails validation, then go with the next one, once.
    EXPECT_TRUE(tracker().trackEvent("c", std::nullopt, std::nullopt, -1).isError());
    ASSERT_FALSE(tracker().trackEvent("c", "a", std::nullopt, -1).isError());
    ASSERT_FALSE(tracker().trackEvent("c", "b", std::nullopt, -1).isError());
    auto hits = storedHits();
    ASSERT_EQ(hits.size(), 2u);
    // The pairs are index and scope of the accepted variables: 1 with 3, then 2 with 1. The second
    // event's utme holds only its category and action, because the variables were used up by the
    // first.
    EXPECT_NE(parameter(hits[0], "utme").find("11(1!3*2!1)"), std::string::npos) << hits[0];
    EXPECT_EQ(parameter(hits[1], "utme"), "5(c*b)");
    // The value set with scope 1 can still be looked up after the event that carried it.
    EXPECT_EQ(tracker().getVisitorCustomVarAtIndex(2), cjk);
}

TEST(ALTracker, TransactionsAndItems)
{
    Device device;
    tracker().startTrackerWithAccountID("UA-1-1", 0);
    EXPECT_TRUE(failsWith(
        tracker().addTransaction(std::string(""), 1, std::nullopt, 0, 0), kALTrackerErrorDomain, kALErrorInvalidInput));
    EXPECT_TRUE(failsWith(tracker().addItem(std::string("o"), std::string(""), 1, 1, std::nullopt, std::nullopt),
        kALTrackerErrorDomain, kALErrorInvalidInput));
    ASSERT_FALSE(tracker().addTransaction(std::string("o1"), 20, std::string("Shop"), 2, 1).isError());
    ASSERT_FALSE(
        tracker().addItem(std::string("o1"), std::string("a"), 5, 2.9, std::string("A"), std::nullopt).isError());
    ASSERT_FALSE(tracker().addItem(std::string("o2"), std::string("b"), 3, -1.5, std::nullopt, std::nullopt).isError());
    ASSERT_FALSE(tracker().trackTransactions().isError());
    auto hits = storedHits();
    // Two orders make four hits: the transaction o1, its item, the transaction supplied for o2,
    // and its item. Each transaction comes directly before its own items.
    ASSERT_EQ(hits.size(), 4u);
    EXPECT_EQ(parameter(hits[0], "utmt"), "tran");
    EXPECT_EQ(parameter(hits[0], "utmtst"), "Shop");
    EXPECT_EQ(parameter(hits[0], "utmtto"), "20.000000");
    EXPECT_EQ(parameter(hits[1], "utmt"), "item");
    // Quantities are cut toward zero: 2.9 becomes 2, and -1.5 further down becomes -1, where
    // rounding down would give -2.
    EXPECT_EQ(parameter(hits[1], "utmiqt"), "2");
    // An item of an order without a transaction gets an empty one.
    EXPECT_EQ(parameter(hits[2], "utmtid"), "o2");
    EXPECT_EQ(parameter(hits[2], "utmtst"), "");
    EXPECT_EQ(parameter(hits[3], "utmiqt"), "-1");
    // The queues are empty afterwards.
    ASSERT_FALSE(tracker().trackTransactions().isError());
    EXPECT_EQ(storedHits().size(), 4u);
}

TEST(ALTracker, ASecondStartKeepsTheStateButAPeriodOfZeroStopsTheTimer)
{
    Device device;
    tracker().startTrackerWithAccountID("UA-1-1", 10);
    ASSERT_FALSE(tracker().trackEvent("c", "a", std::nullopt, -1).isError());
    EXPECT_TRUE(tracker().hasDispatchTimer());
    // The period of the second start replaces the first one, and so does the account, while the
    // event counted before stays counted. Of a comma-separated list, accountIDForAfma gives the
    // first entry.
    tracker().startTrackerWithAccountID("UA-2-2,UA-3-3", 0);
    EXPECT_FALSE(tracker().hasDispatchTimer());
    EXPECT_EQ(tracker().eventsAccepted(), 1u);
    EXPECT_EQ(tracker().accountIDForAfma(), "UA-2-2");
    // A positive period brings the timer back without another start; a negative one removes it
    // just as 0 does.
    tracker().setDispatchPeriod(5);
    EXPECT_TRUE(tracker().hasDispatchTimer());
    tracker().setDispatchPeriod(-1);
    EXPECT_FALSE(tracker().hasDispatchTimer());
}

TEST(ALTracker, DestinationsGoWithTheWorkingState)
{
    Device device;
    // A host set while stopped is kept for the next start and reaches its dispatcher. A port set
    // while running reaches the current dispatcher at once.
    tracker().setDestinationHost("before.example");
    tracker().startTrackerWithAccountID("UA-1-1", 0);
    EXPECT_EQ(tracker().getDispatcher()->destinationHost(), "before.example");
    tracker().setDestinationPort(8080);
    EXPECT_EQ(tracker().getDispatcher()->destinationPort(), 8080u);
    // Stopping drops both settings, so the next start finds the default host, and port 80 instead
    // of 8080.
    tracker().stopTracker();
    tracker().startTrackerWithAccountID("UA-1-1", 0);
    EXPECT_EQ(tracker().destinationHost(), kALDefaultDestinationHost);
    EXPECT_EQ(tracker().destinationPort(), 80u);
    EXPECT_EQ(tracker().destinationPathPrefix(), "");
}

TEST(ALTracker, ServerTimeOnlyForTheRunningState)
{
    Device device;
    // Unlike a destination host, this setting is not kept for the next start: the first event
    // still carries its client time in utmht. Only the call made while running takes it out of
    // later hits.
    tracker().setUseServerTime(true);
    tracker().startTrackerWithAccountID("UA-1-1", 0);
    ASSERT_FALSE(tracker().trackEvent("c", "client", std::nullopt, -1).isError());
    tracker().setUseServerTime(true);
    ASSERT_FALSE(tracker().trackEvent("c", "server", std::nullopt, -1).isError());
    auto hits = storedHits();
    EXPECT_FALSE(parameter(hits[0], "utmht").empty());
    EXPECT_TRUE(parameter(hits[1], "utmht").empty());
}

TEST(ALTracker, SampleRatesAboveAHundredAreRefused)
{
    Device device;
    // The refusal is reported in the log, so the capture has to be in place before the rate is
    // set.
    ns::LogCapture capture;
    tracker().setSampleRate(101);
    EXPECT_EQ(tracker().sampleRate(), 100u);
    EXPECT_EQ(capture.messages().at(0), "Invalid sample rate: 101 (should be between 0 and 100)");
}

TEST(ALOptOut, TheProbeAsksThePlatformOncePerTenMinutes)
{
    Device device;
    int asked = 0;
    bool installed = false;
    // The probe captures local variables by reference, so it must not outlive this test. The
    // replacement set at the end captures nothing.
    ALOptOutImpl::setURLProbe([&](const std::string& url) {
        EXPECT_EQ(url, "analytics-optout://check");
        ++asked;
        return installed;
    });
    EXPECT_FALSE(ALOptOut::isOptOutAppPresent());
    EXPECT_EQ(asked, 1);
    installed = true;
    // The probe would now answer true, but at 599 seconds the cached false still counts. One more
    // second makes 600, and the platform is asked again.
    device.environment().advance(599);
    EXPECT_FALSE(ALOptOut::isOptOutAppPresent());
    EXPECT_EQ(asked, 1);
    device.environment().advance(1);
    EXPECT_TRUE(ALOptOut::isOptOutAppPresent());
    EXPECT_EQ(asked, 2);

    // While it is installed the tracker reports success and stores nothing.
    tracker().startTrackerWithAccountID("UA-1-1", 10);
    EXPECT_FALSE(tracker().trackEvent("c", "a", std::nullopt, -1).isError());
    EXPECT_FALSE(tracker().trackPageview(std::string("/p")).isError());
    EXPECT_TRUE(storedHits().empty());

    // A new probe is asked at once; the answer cached from the one before is not its answer.
    ALOptOutImpl::setURLProbe([](const std::string&) { return false; });
    EXPECT_FALSE(ALOptOut::isOptOutAppPresent());
}

TEST(ALAdIdentifiers, WithoutAnAdLibraryThereAreNoAdHitIds)
{
    Device device;
    tracker().startTrackerWithAccountID("UA-1-1", 0);
    ASSERT_FALSE(tracker().trackEvent("c", "a", std::nullopt, -1).isError());
    // Searches the whole hit for the name, because the parameter has to be absent, not merely
    // empty.
    EXPECT_EQ(storedHits().at(0).find("utmhid"), std::string::npos);
    EXPECT_EQ(ALAdNetInfo::sharedALAdNetInfo().joinId(), std::nullopt);
    auto parameters = ALGlobalStore::sharedGlobalStore().parameters();
    EXPECT_EQ(parameters.size(), 5u);
    EXPECT_EQ(parameters.get("ga_wpids").string(), "UA-1-1");
    EXPECT_EQ(parameters.get("ga_sid").string(), "1386640000");
    // Without an ad hit id this entry is still present, holding the text "0".
    EXPECT_EQ(parameters.get("ga_hid").string(), "0");
}

TEST(ALAdIdentifiers, AnAdLibraryGivesEachEventAFreshId)
{
    // A class registered stays registered for the process.
    if (!test::runInOwnProcess())
        return;
    Device device;
    // The factory returns a null object, so no instance can be used. It is enough that a class is
    // registered under this name.
    ns::registerClass(ns::Class { "GADRequest", "NSObject", [] { return ns::ObjectPtr(); } });
    // The first number drawn is 42 and each later one is higher by one, so an id used twice would
    // show up as two equal parameters.
    uint32_t next = 41;
    ALUtils::setRandomSourceForTesting([&] { return ++next; });
    tracker().startTrackerWithAccountID("UA-1-1", 0);
    ASSERT_FALSE(tracker().trackEvent("c", "a", std::nullopt, -1).isError());
    ASSERT_FALSE(tracker().trackEvent("c", "b", std::nullopt, -1).isError());
    auto hits = storedHits();
    auto first = parameter(hits[0], "utmhid");
    auto second = parameter(hits[1], "utmhid");
    EXPECT_FALSE(first.empty());
    EXPECT_NE(first, second);
    auto store = tracker().persistentHitStoreForTesting();
    // The joined id ends with the ad hit id of the latest event, so it has to match the second hit
    // and not the first.
    EXPECT_EQ(ALAdNetInfo::sharedALAdNetInfo().joinId(),
        "A," + *store->visitorIDForAds() + "," + *store->sessionIDForAds() + "," + second);
    // Stopping resets the ad hit id to 0, so the id of the last event does not linger.
    tracker().stopTracker();
    EXPECT_EQ(ALAdNetInfo::sharedALAdNetInfo().adHitId(), 0);
    // The source refers to a local variable, so it has to be removed before the test returns.
    ALUtils::setRandomSourceForTesting({});
}

// By default the probe asks the device whether an application handles the opt-out scheme.
TEST(ALOptOut, AnInstalledOptOutApplicationIsFoundThroughTheDevicesSchemes)
{
    Device device;
    EXPECT_FALSE(ALOptOut::isOptOutAppPresent());
    // Registers a handler by writing a property list, named after the scheme, into the directory
    // passed as the script's first argument. The directory is created if it does not exist.
    test::python(R"(
import os, plistlib, sys
os.makedirs(sys.argv[1], exist_ok=True)
plistlib.dump({'application': 'com.example.optout'}, open(sys.argv[1] + '/analytics-optout.plist', 'wb'))
)",
        { ui::URLRouter::schemesDirectory() });
    // The false answer from the first check is cached, so the new file goes unnoticed until the
    // full 600 seconds have passed.
    device.environment().advance(600);
    EXPECT_TRUE(ALOptOut::isOptOutAppPresent());
    tracker().startTrackerWithAccountID("UA-1-1", 10);
    EXPECT_FALSE(tracker().trackPageview(std::string("/p")).isError());
    EXPECT_TRUE(storedHits().empty());
}
