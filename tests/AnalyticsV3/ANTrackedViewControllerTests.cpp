#include "Analytics/ANService.h"
#include "Analytics/ANTrackedViewController.h"
#include "Analytics/ANTrackerImpl.h"
#include "Analytics/ANTrackerModel.h"
#include "AnalyticsTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

// Keeps the hits a tracker hands on, as the dictionaries the dispatcher would store.
class RecordingSender final : public ANDispatchSender {
public:
    void queueDispatch(const ns::Dictionary& fields) override { hits.push_back(fields); }
    void queueModel(std::unique_ptr<ANTrackerModel> model) override { hits.push_back(model->buildDictionary()); }
    std::vector<ns::Dictionary> hits;
};

} // namespace

// Every appearance of a named screen is one screen hit carrying the name, through the controller's
// own tracker; a screen without a name sends nothing and says so.
TEST(ANTrackedViewController, EachAppearanceSendsAScreenHit)
{
    antest::AnalyticsFixture fixture;
    auto sender = std::make_shared<RecordingSender>();
    auto tracker = ANTrackerImpl::trackerWithDispatcher(sender, "screens");
    auto controller = ui::ViewController::create<ANTrackedViewController>();
    controller->setTracker(tracker);

    controller->viewDidAppear(false);
    EXPECT_TRUE(sender->hits.empty());
    EXPECT_EQ(fixture.logger().count("Tracked view controller missing view name."), 1u);

    controller->setScreenName("Exams");
    controller->viewDidAppear(true);
    controller->setScreenName("Today");
    controller->viewDidAppear(false);
    ASSERT_EQ(sender->hits.size(), 2u);
    const char* names[] = { "Exams", "Today" };
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sender->hits[i].get("&t").string(), "appview");
        EXPECT_EQ(sender->hits[i].get("&cd").string(), names[i]);
    }
    // The name stays on the tracker for its later hits, as a screen name set by hand would.
    EXPECT_EQ(tracker->get("&cd"), "Today");
}

// Without a tracker of its own (or once its tracker is gone: the controller does not keep it) the
// hit goes through the service's default tracker.
TEST(ANTrackedViewController, WithoutItsOwnTrackerTheDefaultTrackerSends)
{
    if (!test::runInOwnProcess())
        return;
    antest::AnalyticsFixture fixture;
    auto defaultTracker = ANService::sharedInstance().trackerWithTrackingId("UA-12345678-1");
    ASSERT_TRUE(defaultTracker);
    auto controller = ui::ViewController::create<ANTrackedViewController>();
    controller->setScreenName("Week");
    {
        auto own = ANTrackerImpl::trackerWithDispatcher(std::make_shared<RecordingSender>(), "gone");
        controller->setTracker(own);
    }
    EXPECT_FALSE(controller->tracker());
    controller->viewDidAppear(false);
    EXPECT_EQ(defaultTracker->get("&cd"), "Week");
    // The service's dispatcher keeps its store in this case's folder: it stops before the folder goes.
    ANService::sharedInstance().reset();
}
