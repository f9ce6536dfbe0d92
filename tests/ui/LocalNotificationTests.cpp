/*
 * Checks how the shared application keeps, saves and delivers local notifications, with Python's
 * plistlib as an independent reader and writer of the saved file. The fixture points the sandbox
 * at its own temporary device folder before a case body runs. A case then creates a
 * TestEnvironment, whose virtual clock starts at kStart, and hands notes to the application.
 * Results are seen in three ways: the scheduled list read back, the property list on the device,
 * and the observers called while the clock is advanced. The order matters where a file from an
 * earlier run is needed, since it must exist before the environment does.
 */
#include "ui/Application.h"
#include "ui/LocalNotification.h"

#include "ns/Sandbox.h"
#include "ns/TimeZone.h"
#include "support/TestEnvironment.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

using ui::Application;
using ui::LocalNotification;
using ui::RepeatInterval;

namespace {

// 2026-12-12 09:00:00 UTC.
constexpr double kStart = 818758800;

// The body is assigned even when it is empty, so a note made with {} still has an alert body.
// Cases that want a note without one call alertBody.reset() afterwards.
LocalNotification note(double fireDate, std::string body, int64_t badge = 0)
{
    LocalNotification notification;
    notification.fireDate = ns::Date(fireDate);
    notification.alertBody = std::move(body);
    notification.soundName = ui::LocalNotificationDefaultSoundName;
    notification.applicationIconBadgeNumber = badge;
    return notification;
}

class LocalNotifications : public ::testing::Test {
protected:
    // Runs before the case body, so the environment and application used there already work in
    // this case's own folder.
    void SetUp() override { ns::Sandbox::setDeviceRoot(m_device.path().string()); }
    // The observers cases set capture their locals; they go with the case.
    void TearDown() override
    {
        auto& application = Application::sharedApplication();
        application.setLocalNotificationObserver(nullptr);
        application.setBadgeObserver(nullptr);
    }
    // Names the same file in both directions: the application writes it in some cases, and Python
    // writes it ahead of the application in another.
    std::string devicePath() const { return (m_device.path() / "LocalNotifications.plist").string(); }

    test::TempDir m_device;
};

// Python reads the saved file, so a mistake shared by the application's own writer and reader
// cannot hide here.
TEST_F(LocalNotifications, ScheduledNotificationsAreWrittenToTheDeviceAsPlistlibReadsThem)
{
    ns::TestEnvironment environment(kStart);
    auto& application = Application::sharedApplication();
    auto weekly = note(kStart + 3600, "Physics\nRoom 4");
    weekly.repeatInterval = RepeatInterval::Week;
    weekly.timeZone = ns::TimeZone::named("Asia/Shanghai");
    auto badge = note(kStart + 60, {}, 7);
    // An absent body and sound must be left out of the file; Python's get() then yields None for
    // them.
    badge.alertBody.reset();
    badge.soundName.reset();
    badge.hasAction = false;
    // The weekly note is passed first but fires later (3600 seconds after the start, against 60),
    // and the expected text below lists it second, so the file is ordered by date.
    application.setScheduledLocalNotifications({ weekly, badge });
    application.setApplicationIconBadgeNumber(3);

    auto walked = test::python(R"(
import plistlib, sys, datetime
with open(sys.argv[1], 'rb') as f:
    data = f.read()
assert data.startswith(b'bplist00')
root = plistlib.loads(data)
print(root['badge'])
ref = datetime.datetime(2001, 1, 1)
for n in root['notifications']:
    fire = (n['fireDate'] - ref).total_seconds()
    print(int(fire), n.get('timeZone'), repr(n.get('alertBody')), n.get('soundName'), n['hasAction'],
          n['applicationIconBadgeNumber'], n['repeatInterval'])
)",
        { devicePath() });
    // The casts to long matter: a stream prints a double with six significant digits by default,
    // so 818758860 would come out as 8.18759e+08. The 256 at the end of the weekly line is the
    // number stored for RepeatInterval::Week, and 0 stands for no repeat.
    std::ostringstream expected;
    expected << "3\n"
             << long(kStart + 60) << " None None None False 7 0\n"
             << long(kStart + 3600)
             << " Asia/Shanghai 'Physics\\nRoom 4' UILocalNotificationDefaultSoundName True 0 256\n";
    EXPECT_EQ(walked, expected.str());
}

// Four entries go in and two come out. The passed note without a repeat is dropped, and the entry
// whose date is a string is skipped without costing the others.
TEST_F(LocalNotifications, NotificationsWrittenByAnotherProcessAreScheduledAtStart)
{
    // The file as a previous run of the device left it, written by an independent writer: one
    // note still ahead, one passed while nothing ran, a weekly one that passed twice.
    test::python(R"(
import plistlib, sys, datetime
ref = datetime.datetime(2001, 1, 1)
start = float(sys.argv[2])
def at(s): return ref + datetime.timedelta(seconds=s)
root = {'badge': 5, 'notifications': [
    {'fireDate': at(start + 600), 'alertBody': 'ahead', 'hasAction': True, 'applicationIconBadgeNumber': 0, 'repeatInterval': 0},
    {'fireDate': at(start - 600), 'alertBody': 'gone', 'hasAction': True, 'applicationIconBadgeNumber': 0, 'repeatInterval': 0},
    {'fireDate': at(start - 8 * 86400), 'alertBody': 'weekly', 'hasAction': True, 'applicationIconBadgeNumber': 0, 'repeatInterval': 256},
    {'fireDate': 'not a date', 'alertBody': 'broken'},
]}
with open(sys.argv[1], 'wb') as f:
    plistlib.dump(root, f, fmt=plistlib.FMT_BINARY)
)",
        { devicePath(), std::to_string(kStart) });
    // Created only after Python has written the file, so the application starts with it in place.
    ns::TestEnvironment environment(kStart);
    auto& application = Application::sharedApplication();
    EXPECT_EQ(application.applicationIconBadgeNumber(), 5);
    auto scheduled = application.scheduledLocalNotifications();
    // The result is in date order: "ahead" is due in 600 seconds and "weekly" in six days, as
    // eight days ago plus fourteen.
    ASSERT_EQ(scheduled.size(), 2u);
    EXPECT_EQ(scheduled[0].alertBody, "ahead");
    EXPECT_EQ(scheduled[1].alertBody, "weekly");
    // Two weeks after the first date is the first one still ahead (UTC has no daylight saving).
    EXPECT_EQ(scheduled[1].fireDate, ns::Date(kStart - 8 * 86400 + 14 * 86400));
}

// A hundred notes lie one minute apart, n0 at one minute and n99 at a hundred, and are handed over
// shuffled. Keeping the first 64 passed would therefore fail; they have to be chosen by date.
TEST_F(LocalNotifications, OnlyTheSixtyFourSoonestAreKept)
{
    ns::TestEnvironment environment(kStart);
    std::vector<LocalNotification> all;
    for (int i = 0; i < 100; ++i)
        all.push_back(note(kStart + 60 * (i + 1), "n" + std::to_string(i)));
    // A fixed seed gives the same shuffle on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::shuffle(all.begin(), all.end(), random);
    auto& application = Application::sharedApplication();
    application.setScheduledLocalNotifications(all);
    auto kept = application.scheduledLocalNotifications();
    ASSERT_EQ(kept.size(), 64u);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(kept[i].alertBody, "n" + std::to_string(i));

    // Adding one beyond the limit that is sooner than all pushes the latest out.
    application.scheduleLocalNotification(note(kStart + 1, "first"));
    kept = application.scheduledLocalNotifications();
    ASSERT_EQ(kept.size(), 64u);
    EXPECT_EQ(kept.front().alertBody, "first");
    // The new note takes one of the 64 places and n0 to n62 the other 63, which pushes out n63.
    EXPECT_EQ(kept.back().alertBody, "n62");
}

// Setting a list replaces the earlier one rather than adding to it, and cancelling clears the
// memory, the later deliveries and the file alike.
TEST_F(LocalNotifications, ReplacingAndCancellingLeaveOnlyWhatWasLastSet)
{
    ns::TestEnvironment environment(kStart);
    auto& application = Application::sharedApplication();
    application.setScheduledLocalNotifications({ note(kStart + 10, "a"), note(kStart + 20, "b") });
    application.setScheduledLocalNotifications({ note(kStart + 30, "c") });
    auto kept = application.scheduledLocalNotifications();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].alertBody, "c");
    // A note without a fire date is not scheduled, so the count stays at one.
    LocalNotification dateless;
    dateless.alertBody = "never";
    application.scheduleLocalNotification(dateless);
    EXPECT_EQ(application.scheduledLocalNotifications().size(), 1u);
    application.cancelAllLocalNotifications();
    EXPECT_TRUE(application.scheduledLocalNotifications().empty());
    std::vector<std::string> delivered;
    application.setLocalNotificationObserver([&](const LocalNotification& n) { delivered.push_back(*n.alertBody); });
    // Goes past all the dates used above (10, 20 and 30 seconds), so a timer left over from a
    // replaced or cancelled note would show up as a delivery.
    environment.advance(100);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(test::python("import plistlib,sys; print(len(plistlib.load(open(sys.argv[1],'rb'))['notifications']))",
                  { devicePath() }),
        "0\n");
}

// The observer notes the virtual time with each delivery, so the case checks the moment as well as
// the order.
TEST_F(LocalNotifications, DueNotificationsAreDeliveredInOrderOnTheVirtualClock)
{
    ns::TestEnvironment environment(kStart);
    auto& application = Application::sharedApplication();
    std::vector<std::pair<double, std::string>> delivered;
    std::vector<int64_t> badges;
    application.setLocalNotificationObserver([&](const LocalNotification& n) {
        delivered.emplace_back(environment.now(), n.alertBody.value_or("(badge)"));
    });
    application.setBadgeObserver([&](int64_t badge) { badges.push_back(badge); });
    auto weekly = note(kStart + 300, "weekly");
    weekly.repeatInterval = RepeatInterval::Week;
    // A note without a body is still delivered, and its badge number is applied at that time.
    auto badge = note(kStart + 200, {}, 4);
    badge.alertBody.reset();
    application.setScheduledLocalNotifications({ note(kStart + 100, "first"), weekly, badge });

    // At 150 seconds only the note due at 100 has passed.
    environment.advance(150);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], std::make_pair(kStart + 100, std::string("first")));
    // The clock now stands at 150 + 604800 + 200 = 605150 seconds. That passes the badge at 200
    // and the weekly note twice, at 300 and at 605100.
    environment.advance(7 * 86400 + 200);
    ASSERT_EQ(delivered.size(), 4u);
    EXPECT_EQ(delivered[1], std::make_pair(kStart + 200, std::string("(badge)")));
    EXPECT_EQ(delivered[2], std::make_pair(kStart + 300, std::string("weekly")));
    EXPECT_EQ(delivered[3], std::make_pair(kStart + 300 + 7 * 86400, std::string("weekly")));
    // The other notes carry badge 0, which leaves the icon's badge alone, so the observer hears
    // only the 4.
    EXPECT_EQ(badges, std::vector<int64_t> { 4 });
    EXPECT_EQ(application.applicationIconBadgeNumber(), 4);
    auto left = application.scheduledLocalNotifications();
    ASSERT_EQ(left.size(), 1u);
    // After two deliveries the weekly note stays scheduled with its date moved to the third week.
    EXPECT_EQ(left[0].fireDate, ns::Date(kStart + 300 + 14 * 86400));
}

// 21:00 in Shanghai is 13:00 UTC, and 21:00 in Berlin in December is 20:00 UTC. A note with a time
// zone keeps its clock reading and so fires seven hours later here; one without keeps its instant.
TEST_F(LocalNotifications, AWallClockNotificationFollowsTheDeviceTimeZone)
{
    ns::TestEnvironment environment(kStart);
    // 21:00 on 2026-12-20 as written in Shanghai; the device now lives in Berlin.
    auto oracle = test::python(R"(
from zoneinfo import ZoneInfo
import datetime
ref = datetime.datetime(2001, 1, 1, tzinfo=datetime.timezone.utc)
sh = datetime.datetime(2026, 12, 20, 21, 0, tzinfo=ZoneInfo('Asia/Shanghai'))
be = datetime.datetime(2026, 12, 20, 21, 0, tzinfo=ZoneInfo('Europe/Berlin'))
print(int((sh - ref).total_seconds()), int((be - ref).total_seconds()))
)");
    std::istringstream in(oracle);
    double written, expected;
    in >> written >> expected;
    ns::TimeZone::setDefaultTimeZone(*ns::TimeZone::named("Europe/Berlin"));
    auto floating = note(written, "floating");
    floating.timeZone = ns::TimeZone::named("Asia/Shanghai");
    EXPECT_EQ(floating.effectiveFireDate(), ns::Date(expected));
    auto absolute = note(written, "absolute");
    EXPECT_EQ(absolute.effectiveFireDate(), ns::Date(written));

    auto& application = Application::sharedApplication();
    // The floating note is passed first yet delivered last, so the order has to follow the
    // effective dates and not the stored ones, which are equal.
    application.setScheduledLocalNotifications({ floating, absolute });
    std::vector<std::pair<double, std::string>> delivered;
    application.setLocalNotificationObserver(
        [&](const LocalNotification& n) { delivered.emplace_back(environment.now(), *n.alertBody); });
    environment.advance(expected - kStart + 1);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0], std::make_pair(written, std::string("absolute")));
    EXPECT_EQ(delivered[1], std::make_pair(expected, std::string("floating")));
    // The default zone belongs to the whole process, so it is put back for the cases that follow.
    ns::TimeZone::resetDefaultTimeZone();
}

// The line break in the body is written as a backslash and an n, which keeps the description on
// one line. Date 0 is the start of 2001 in UTC.
TEST(LocalNotification, DescriptionIsOneLine)
{
    auto n = note(0, "Math\nRoom 1", 2);
    EXPECT_EQ(n.description(), "notification 2001-01-01 00:00:00 +0000 badge 2 \"Math\\nRoom 1\"");
}

} // namespace
