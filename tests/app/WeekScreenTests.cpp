// The week screen: which class times it shows, where it starts scrolled to, and when it looks again.
#include "AppTestSupport.h"

#include "app/shell/RootViewController.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/NSDate+Dovetta.h"
#include "model/Veltrane.h"
#include "ns/NotificationCenter.h"
#include "screens/timetable/VeltraneHeaderView.h"
#include "screens/timetable/VeltraneViewController.h"
#include "ui/AlertView.h"
#include "ui/Animation.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Layer.h"
#include "ui/ScrollView.h"
#include "ui/Window.h"

#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>

namespace {

constexpr double kDay = 86400;
// 2026-03-08 00:00 UTC (the tests run in UTC), a Sunday, in seconds since 2001.
constexpr double kSundayMarch8 = 794620800;

struct ClassSpec {
    const char* id;
    int dayOfWeek; // 1 Sunday .. 7 Saturday
    std::optional<double> start; // days from Sunday 8 March
    std::optional<double> end;
    int repeat;
    bool otherTable;
};

// Around the week of Monday 9 March 2026: a class inside it, spanning it, starting in it, ending in
// it, finished before it, starting after it, open-ended, undated, every other week, one of another
// timetable, and one dated in the next week only.
const ClassSpec kClasses[] = {
    { "inside", 4, 2, 4, 1, false },
    { "spanning", 2, -30, 80, 1, false },
    { "starting", 6, 4, 60, 1, false },
    { "ending", 2, -60, 2, 1, false },
    { "finished", 3, -60, -7, 1, false },
    { "future", 3, 20, 60, 1, false },
    { "open-ended", 5, -20, std::nullopt, 1, false },
    { "undated", 6, std::nullopt, std::nullopt, 1, false },
    { "fortnightly", 5, -6, 80, 2, false },
    { "elsewhere", 4, -30, 80, 1, true },
    { "next-week", 3, 8, 10, 1, false },
};

struct Timetables {
    std::shared_ptr<Veltrane> mine;
    std::shared_ptr<Veltrane> other;
};

Timetables fillStore(apptest::Device& device)
{
    auto context = device.delegate->managedObjectContext();
    Timetables tables { DataHandler::addVeltraneWithName("Mine"), DataHandler::addVeltraneWithName("Other") };
    DataHandler::setCurrentTable(tables.mine);
    for (auto& spec : kClasses) {
        auto course = context->insertNew<Course>("Course");
        course->setCourseID(std::string("course-") + spec.id);
        course->setName(spec.id);
        course->setColorInfo(DataHandler::colorInfo()[0]);
        course->setVeltrane(spec.otherTable ? tables.other : tables.mine);
        auto time
            = DataHandler::newClassTimeOnDayOfWeek(spec.dayOfWeek, ns::Date(9 * 3600), ns::Date(10 * 3600), context);
        time->setTimeID(spec.id);
        auto courseClass = DataHandler::newClassWithClassTime(time, std::nullopt, context);
        courseClass->setWeeklyRepeat(spec.repeat);
        if (spec.start)
            courseClass->setStartDate(ns::Date(kSundayMarch8 + *spec.start * kDay));
        if (spec.end)
            courseClass->setEndDate(ns::Date(kSundayMarch8 + *spec.end * kDay));
        courseClass->setCourse(course);
    }
    device.delegate->saveContext();
    return tables;
}

std::string ids(const std::vector<std::shared_ptr<ClassTime>>& times)
{
    std::set<std::string> sorted;
    for (auto& time : times)
        sorted.insert(time->timeID());
    std::string out;
    for (auto& id : sorted)
        out += id + "\n";
    return out;
}

// The same week window, written as SQL over the store's own tables.
std::string sqlWeek(apptest::Device& device, double weekStart, double weekEnd)
{
    std::ostringstream query;
    query.precision(17);
    query << "SELECT t.timeID FROM ClassTime t JOIN CourseClass c ON t.courseClass = c._pk JOIN Course co ON c.course "
             "= co._pk JOIN Veltrane v ON co.veltrane = v._pk WHERE v.tableName = 'Mine' AND ("
          << "(c.startDate <= " << weekStart << " AND c.endDate >= " << weekEnd << ") OR (c.startDate >= " << weekStart
          << " AND c.startDate < " << weekEnd << " AND c.endDate >= " << weekEnd << ") OR (c.endDate >= " << weekStart
          << " AND c.endDate < " << weekEnd << " AND c.startDate <= " << weekStart
          << ") OR (c.startDate >= " << weekStart << " AND c.endDate < " << weekEnd
          << ") OR c.startDate IS NULL OR c.endDate IS NULL"
          << ") ORDER BY t.timeID";
    return device.sql(query.str());
}

double mondayOfWeek(double now)
{
    // Python's calendar, not ours: Monday 00:00 of the week holding `now`, local time.
    return std::stod(test::python(R"(
import datetime, sys
ref = datetime.datetime(2001, 1, 1)
now = ref + datetime.timedelta(seconds=float(sys.argv[1]))
monday = datetime.datetime(now.year, now.month, now.day) - datetime.timedelta(days=now.weekday())
print((monday - ref).total_seconds())
)",
        { std::to_string(now) }));
}

std::shared_ptr<VeltraneViewController> loadedWeekScreen()
{
    auto screen = ui::ViewController::create<VeltraneViewController>();
    screen->view();
    return screen;
}

} // namespace

TEST(WeekScreen, FetchesTheClassTimesOfTheWeekAsSQLiteSelectsThem)
{
    apptest::Device device(kSundayMarch8 + 3 * kDay + 10 * 3600); // Wednesday 11 March, 10:00
    auto tables = fillStore(device);
    double weekStart = mondayOfWeek(ns::Date::now().timeIntervalSinceReferenceDate());
    double weekEnd = weekStart + 7 * kDay;
    ASSERT_EQ(Dovetta::beginningOfWeek(ns::Date::now()).timeIntervalSinceReferenceDate(), weekStart);
    auto request = VeltraneViewController::weekFetchRequest(tables.mine, ns::Date(weekStart), ns::Date(weekEnd));
    auto fetched = device.delegate->managedObjectContext()->executeFetchRequest(request);
    ASSERT_FALSE(fetched.isError());
    std::vector<std::shared_ptr<ClassTime>> times;
    for (auto& object : fetched.value())
        times.push_back(std::dynamic_pointer_cast<ClassTime>(object));
    auto expected = sqlWeek(device, weekStart, weekEnd);
    EXPECT_EQ(ids(times), expected);
    EXPECT_EQ(expected, "ending\nfortnightly\ninside\nopen-ended\nspanning\nstarting\nundated\n");

    // The grid takes those of them still due this week (status 0): on Wednesday at 10:00 that leaves
    // out Monday's classes and the class of every other week, which met last week.
    std::vector<std::shared_ptr<ClassTime>> due;
    for (auto& time : times) {
        if (time->status() == 0)
            due.push_back(time);
    }
    auto week = VeltraneViewController::fetchWeek();
    ASSERT_FALSE(week.isError());
    EXPECT_EQ(ids(week.value()), ids(due));
    for (auto* id : { "inside", "starting", "undated" })
        EXPECT_NE(ids(week.value()).find(id), std::string::npos) << id;
    for (auto* id : { "fortnightly", "spanning", "ending" })
        EXPECT_EQ(ids(week.value()).find(id), std::string::npos) << id;
    auto screen = loadedWeekScreen();
    EXPECT_EQ(ids(screen->contentView()->classes()), ids(week.value()));
}

TEST(WeekScreen, EachRefreshTriggerFetchesAgainAndMidnightMovesTheWeek)
{
    // Sunday 15 March, a minute before midnight: the week of 9 March is still on.
    apptest::Device device(kSundayMarch8 + 7 * kDay + kDay - 60);
    fillStore(device);
    auto screen = loadedWeekScreen();
    // The refreshes of the saves that filled the store.
    device.environment.runUntilIdle();
    auto before = ids(screen->contentView()->classes());
    EXPECT_EQ(before.find("next-week"), std::string::npos) << before;
    auto& center = ns::NotificationCenter::defaultCenter();
    unsigned count = screen->refreshCountForTesting();
    center.post(RefreshAllViewsNotification);
    EXPECT_EQ(screen->refreshCountForTesting(), ++count);
    center.post("VeltraneCurrentVeltraneDidChangeNotification");
    EXPECT_EQ(screen->refreshCountForTesting(), ++count);
    // A change in the store reaches the grid through the fetch.
    auto context = device.delegate->managedObjectContext();
    auto course = context->insertNew<Course>("Course");
    course->setCourseID("late");
    course->setName("late");
    course->setColorInfo(DataHandler::colorInfo()[0]);
    course->setVeltrane(DataHandler::currentTable());
    auto time = DataHandler::newClassTimeOnDayOfWeek(1, ns::Date(20 * 3600), ns::Date(21 * 3600), context);
    time->setTimeID("late");
    auto courseClass = DataHandler::newClassWithClassTime(time, std::nullopt, context);
    courseClass->setWeeklyRepeat(1);
    courseClass->setCourse(course);
    device.delegate->saveContext();
    device.environment.runUntilIdle();
    // The save's change and the refresh that follows it fetch the week once between them.
    EXPECT_EQ(screen->refreshCountForTesting(), count + 1);
    count = screen->refreshCountForTesting();
    EXPECT_NE(ids(screen->contentView()->classes()).find("late"), std::string::npos);
    // A save that leaves the week's classes alone still refreshes once, through the notification.
    course->setName("later");
    device.delegate->saveContext();
    device.environment.runUntilIdle();
    EXPECT_EQ(screen->refreshCountForTesting(), count + 1);
    count = screen->refreshCountForTesting();

    // Midnight into Monday 16 March: the time change moves the week, so the class dated in that week
    // only comes, and the one dated in the last week only goes.
    device.environment.advance(120);
    center.post("UIApplicationSignificantTimeChangeNotification");
    EXPECT_EQ(screen->refreshCountForTesting(), count + 1);
    auto after = ids(screen->contentView()->classes());
    EXPECT_NE(after.find("next-week"), std::string::npos) << after;
    EXPECT_EQ(after.find("inside"), std::string::npos) << after;
}

TEST(WeekScreen, ASaveRefreshesOnceHoweverOftenTheStoreIsObserved)
{
    apptest::Device device(kSundayMarch8 + 3 * kDay + 10 * 3600);
    fillStore(device);
    device.environment.runUntilIdle();
    // The launch and the store manager's set-up both ask for the main context's saves.
    device.delegate->registerNotification();
    device.delegate->registerNotification();
    int refreshes = 0;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        RefreshAllViewsNotification, {}, nullptr, [&](const ns::Notification&) { ++refreshes; });
    auto context = device.delegate->managedObjectContext();
    auto course = context->insertNew<Course>("Course");
    course->setCourseID("one-more");
    course->setName("one more");
    course->setVeltrane(DataHandler::currentTable());
    device.delegate->saveContext();
    device.environment.runUntilIdle();
    EXPECT_EQ(refreshes, 1);
}

TEST(WeekScreen, StartsScrolledToTodayAndTheHourInsideTheContent)
{
    struct Row {
        bool pad;
        int daysFromSunday;
        int hour, minute;
    };
    std::vector<Row> rows;
    for (bool pad : { false, true })
        for (int day = 0; day < 7; ++day)
            for (auto [hour, minute] : { std::pair { 0, 30 }, { 6, 0 }, { 10, 30 }, { 23, 0 } })
                rows.push_back({ pad, day, hour, minute });
    std::string input;
    for (auto& row : rows)
        input += std::to_string(row.pad) + " " + std::to_string(row.daysFromSunday) + " " + std::to_string(row.hour)
            + " " + std::to_string(row.minute) + "\n";
    // The rule in Python: today's column less one, 85 points a column; the hour at 2/5 of the
    // visible height, on rows of the grid's own height; both kept inside the content.
    std::istringstream expected(test::python(R"(
import datetime, sys
for line in sys.stdin.read().split("\n"):
    if not line:
        continue
    pad, day, hour, minute = map(int, line.split())
    when = datetime.datetime(2026, 3, 8) + datetime.timedelta(days=day, hours=hour, minutes=minute)
    weekday = (when.isoweekday() % 7) + 1  # 1 Sunday .. 7 Saturday
    content_w, content_h = (893, 665) if pad else (630, 510)
    scroll_w, scroll_h = (893, 600) if pad else (270, 459)
    hour_height = content_h / 17
    t = (when.hour * 3600 + when.minute * 60) - 6 * 3600
    if t <= 0:
        t += 86400
    x = ((weekday + 5) % 7 - 1) * 85
    y = t / 3600 * hour_height - scroll_h / 2.5
    x = min(max(x, 0), max(0, content_w - scroll_w))
    y = min(max(y, 0), max(0, content_h - scroll_h))
    print("%.3f %.3f" % (x, y))
)",
        {}, input));
    apptest::Device device;
    for (auto& row : rows) {
        SCOPED_TRACE(
            ::testing::Message() << row.pad << " " << row.daysFromSunday << " " << row.hour << ":" << row.minute);
        ns::Date when(kSundayMarch8 + row.daysFromSunday * kDay + row.hour * 3600 + row.minute * 60);
        cg::Size content = row.pad ? cg::Size { 893, 665 } : cg::Size { 630, 510 };
        cg::Size scroll = row.pad ? cg::Size { 893, 600 } : cg::Size { 270, 459 };
        auto offset = VeltraneViewController::initialContentOffset(when, content, scroll, content.height / 17);
        double x = 0, y = 0;
        expected >> x >> y;
        EXPECT_NEAR(offset.x, x, 0.001);
        EXPECT_NEAR(offset.y, y, 0.001);
    }
}

// The pad's grid is scrolled while its view still has the portrait size it is made with; shown in
// landscape, the whole week fits, so Monday starts right of the hours and nothing is left blank.
TEST(WeekScreen, ThePadsLandscapeWeekStartsAtMonday)
{
    apptest::Device device;
    dev::Device::setCurrentForTesting(dev::Device::defaults(dev::UserInterfaceIdiom::Pad));
    device.delegate->loadMainInterface();
    device.delegate->didFinishLaunchingWithOptions({});
    device.environment.runUntilIdle();
    auto root = device.delegate->rootViewController();
    ASSERT_TRUE(root);
    auto week = root->veltraneViewController();
    ASSERT_TRUE(week && week->isViewLoaded());
    // As before a picture of the screen is taken.
    device.delegate->window()->layoutIfNeeded();
    auto& scroll = *week->scrollView();
    ASSERT_EQ(scroll.contentSize().width, scroll.bounds().width());
    EXPECT_EQ(scroll.contentOffset().x, 0);
    // The day header moves with the grid: its first column sits beside the hours.
    EXPECT_EQ(week->headerView()->frame().x(), 0);
    dev::Device::setCurrentForTesting(dev::Device::defaults());
}

TEST(WeekScreen, AFetchThatFailsSaysSoAndKeepsTheWeekOnScreen)
{
    apptest::Device device(kSundayMarch8 + 3 * kDay + 10 * 3600);
    fillStore(device);
    auto screen = loadedWeekScreen();
    auto shown = ids(screen->contentView()->classes());
    ASSERT_FALSE(shown.empty());
    // Another program breaks the store under the application.
    device.sql("DROP TABLE ClassTime");
    ns::NotificationCenter::defaultCenter().post(RefreshAllViewsNotification);
    ns::NotificationCenter::defaultCenter().post(RefreshAllViewsNotification);
    auto alerts = ui::AlertView::visibleAlerts();
    ASSERT_EQ(alerts.size(), 1u) << "one question however often it fails";
    EXPECT_EQ(alerts.front()->title(), "The timetable cannot be read");
    EXPECT_NE(alerts.front()->message().find("ClassTime"), std::string::npos) << alerts.front()->message();
    EXPECT_EQ(ids(screen->contentView()->classes()), shown);
}

// The title button's pictures follow the iCloud store manager at each status change: the cloud while
// iCloud is on or syncing (with the syncing band behind it), the plain pictures otherwise; while it
// syncs the cloud pulses (opacity 1 to 0 and back every 0.8 s, for ever) until the next change.
TEST(WeekScreen, TheTitleShowsTheCloudWhileICloudIsOnAndPulsesWhileSyncing)
{
    apptest::Device device;
    bool enabled = false;
    bool syncing = false;
    VeltraneViewController::setCloudStatus({ [&] { return enabled; }, [&] { return syncing; } });
    auto screen = loadedWeekScreen();
    auto& button = *screen->titleButton();
    auto name = [](const std::shared_ptr<const cg::Image>& image) { return image ? image->name() : std::string("-"); };
    // Image and background picture of the normal, disabled, highlighted and selected states.
    auto pictures = [&] {
        std::string out;
        for (unsigned state : { unsigned(ui::ControlStateNormal), unsigned(ui::ControlStateDisabled),
                 unsigned(ui::ControlStateHighlighted), unsigned(ui::ControlStateSelected) })
            out += name(button.imageForState(state)) + "/" + name(button.backgroundImageForState(state)) + " ";
        return out;
    };
    struct Case {
        bool enabled, syncing;
        const char* pictures;
        bool pulses;
    };
    const Case cases[] = {
        { true, false,
            "BackgroundHeadVeltraneCloud/BackgroundHeadVeltraneCloudSyncing "
            "BackgroundHeadVeltraneCloud/BackgroundHeadVeltraneCloudSyncing "
            "BackgroundHeadVeltraneCloudPress/BackgroundHeadVeltraneCloudSyncingPress "
            "BackgroundHeadVeltraneCloudPress/BackgroundHeadVeltraneCloudSyncingPress ",
            false },
        { false, true,
            "BackgroundHeadVeltraneCloud/BackgroundHeadVeltraneCloudSyncing "
            "BackgroundHeadVeltraneCloud/BackgroundHeadVeltraneCloudSyncing "
            "BackgroundHeadVeltraneCloudPress/BackgroundHeadVeltraneCloudSyncingPress "
            "BackgroundHeadVeltraneCloudPress/BackgroundHeadVeltraneCloudSyncingPress ",
            true },
        { false, false, "BackgroundHeadVeltrane/- BackgroundHeadVeltrane/- ButtonHeadPress/- ButtonHeadPress/- ",
            false },
        { true, true,
            "BackgroundHeadVeltraneCloud/BackgroundHeadVeltraneCloudSyncing "
            "BackgroundHeadVeltraneCloud/BackgroundHeadVeltraneCloudSyncing "
            "BackgroundHeadVeltraneCloudPress/BackgroundHeadVeltraneCloudSyncingPress "
            "BackgroundHeadVeltraneCloudPress/BackgroundHeadVeltraneCloudSyncingPress ",
            true },
        { false, false, "BackgroundHeadVeltrane/- BackgroundHeadVeltrane/- ButtonHeadPress/- ButtonHeadPress/- ",
            false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.enabled ? "on" : "off") + (c.syncing ? ", syncing" : ""));
        enabled = c.enabled;
        syncing = c.syncing;
        ns::NotificationCenter::defaultCenter().post("UbiquityStoreManageriCloudStatusDidChangeNotification");
        EXPECT_EQ(pictures(), c.pictures);
        // Sized to fit its pictures and the title.
        EXPECT_GE(button.frame().height(), 30);
        auto pulse = button.imageView()->layer()->animationForKey("opacity");
        ASSERT_EQ(bool(pulse), c.pulses);
        if (pulse) {
            EXPECT_EQ(pulse->keyPath(), "opacity");
            EXPECT_EQ(std::get<double>(pulse->fromValue()), 1.0);
            EXPECT_EQ(std::get<double>(pulse->toValue()), 0.0);
            EXPECT_EQ(pulse->duration(), 0.8);
            EXPECT_TRUE(pulse->autoreverses());
            EXPECT_TRUE(std::isinf(pulse->repeatCount()));
            // Still pulsing an hour later.
            device.environment.advance(3600);
            EXPECT_EQ(button.imageView()->layer()->animationForKey("opacity"), pulse);
        }
    }
    VeltraneViewController::setCloudStatus({});
}

namespace {

// What the screen shows: its title, then class by class in the grid's order the key, the title and
// the frame of each button (or that it has none, out of sight).
std::string shownWeek(const VeltraneViewController& screen)
{
    std::ostringstream out;
    out << screen.titleButton()->titleForState(ui::ControlStateNormal).value_or("") << "\n";
    auto& grid = *screen.contentView();
    grid.layoutIfNeeded();
    for (auto& time : grid.classes()) {
        auto button = grid.buttonForClassTime(*time);
        if (!button) {
            out << time->timeID() << " out of sight\n";
            continue;
        }
        auto frame = button->frame();
        out << time->timeID() << " \"" << button->titleForState(ui::ControlStateNormal).value_or("") << "\" "
            << frame.x() << "," << frame.y() << "," << frame.width() << "," << frame.height() << "\n";
    }
    return out.str();
}

} // namespace

// A save that cannot move a class of the week refreshes the grid from the objects the screen holds,
// without fetching; any other save fetches. Either way the screen shows what a screen loaded
// afresh shows.
TEST(WeekScreen, ASaveThatMovesNoClassRefreshesWithoutFetchingAndShowsWhatAFetchFinds)
{
    struct Case {
        const char* name;
        std::function<void(apptest::Device&, Timetables&)> change; // saved by the case itself
        bool withoutFetch;
    };
    // The courses by name, fetched before the fetches are counted.
    std::map<std::string, std::shared_ptr<Course>> courses;
    auto courseNamed = [&](const char* name) { return courses.at(name); };
    const Case cases[] = {
        { "a course renamed",
            [&](apptest::Device& device, Timetables&) {
                courseNamed("inside")->setName("inside, renamed");
                device.delegate->saveContext();
            },
            true },
        { "the timetable renamed",
            [](apptest::Device& device, Timetables& tables) {
                tables.mine->setTableName("Mine, renamed");
                device.delegate->saveContext();
            },
            true },
        { "a class moved to Saturday",
            [&](apptest::Device& device, Timetables&) {
                courseNamed("starting")->courseClasses().front()->time()->setDayOfWeek(7);
                device.delegate->saveContext();
            },
            false },
        { "a class over before the week",
            [&](apptest::Device& device, Timetables&) {
                auto courseClass = courseNamed("inside")->courseClasses().front();
                courseClass->setStartDate(ns::Date(kSundayMarch8 - 10 * kDay));
                courseClass->setEndDate(ns::Date(kSundayMarch8 - kDay));
                device.delegate->saveContext();
            },
            false },
        { "the course of a shown class moved to the other timetable",
            [&](apptest::Device& device, Timetables& tables) {
                courseNamed("starting")->setVeltrane(tables.other);
                device.delegate->saveContext();
            },
            false },
        { "a rename, then a class added before the refresh",
            [&](apptest::Device& device, Timetables& tables) {
                courseNamed("inside")->setName("inside, renamed");
                device.delegate->saveContext();
                // Not saved yet when the save's refresh comes: a fetch finds it.
                auto context = device.delegate->managedObjectContext();
                auto course = context->insertNew<Course>("Course");
                course->setName("unsaved");
                course->setVeltrane(tables.mine);
                auto time = DataHandler::newClassTimeOnDayOfWeek(5, ns::Date(11 * 3600), ns::Date(12 * 3600), context);
                time->setTimeID("unsaved");
                auto courseClass = DataHandler::newClassWithClassTime(time, std::nullopt, context);
                courseClass->setWeeklyRepeat(1);
                courseClass->setCourse(course);
            },
            false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        apptest::Device device(kSundayMarch8 + 3 * kDay + 10 * 3600);
        auto tables = fillStore(device);
        auto screen = loadedWeekScreen();
        device.environment.runUntilIdle();
        auto before = shownWeek(*screen);
        auto context = DataHandler::applicationMainContext();
        courses.clear();
        auto all = context->executeFetchRequest(cd::FetchRequest::withEntityName("Course"));
        ASSERT_FALSE(all.isError());
        for (auto& object : all.value()) {
            auto course = std::dynamic_pointer_cast<Course>(object);
            courses[course->name()] = course;
        }
        size_t fetches = context->fetchCountForTesting();
        unsigned refreshes = screen->refreshCountForTesting();

        c.change(device, tables);
        device.environment.runUntilIdle();
        EXPECT_EQ(screen->refreshCountForTesting(), refreshes + 1);
        if (c.withoutFetch) {
            EXPECT_EQ(context->fetchCountForTesting(), fetches);
        }
        auto fresh = loadedWeekScreen();
        EXPECT_EQ(shownWeek(*screen), shownWeek(*fresh));
        EXPECT_NE(shownWeek(*screen), before);
    }
}

// The title button shows the whole name of the timetable on show, also after the timetable is
// renamed or another one becomes current: the name's drawn width fits the button's title label.
TEST(WeekScreen, TheTitleButtonTakesTheWholeNameOfTheCurrentTimetable)
{
    struct Case {
        const char* name;
        std::function<std::string(apptest::Device&, Timetables&)> change; // the name then on show
    };
    const Case cases[] = {
        { "the current timetable renamed",
            [](apptest::Device& device, Timetables& tables) {
                tables.mine->setTableName("Mine, spring term");
                device.delegate->saveContext();
                return tables.mine->tableName();
            } },
        { "another timetable made current",
            [](apptest::Device& device, Timetables& tables) {
                tables.other->setTableName("Another timetable");
                device.delegate->saveContext();
                DataHandler::setCurrentTable(tables.other);
                return tables.other->tableName();
            } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        apptest::Device device;
        auto tables = fillStore(device);
        auto screen = loadedWeekScreen();
        auto name = c.change(device, tables);
        device.environment.advance(1);
        auto& button = *screen->titleButton();
        button.layoutIfNeeded();
        auto label = button.titleLabel();
        ASSERT_TRUE(label);
        EXPECT_EQ(label->text(), name);
        EXPECT_LE(label->sizeThatFits({ 1000, 1000 }).width, label->frame().width() + 0.5);
        EXPECT_LE(label->frame().maxX(), button.bounds().width() + 0.5);
    }
}
