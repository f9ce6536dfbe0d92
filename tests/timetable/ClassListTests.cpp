// The class list: its sections, order and status lines against the classes' own dates, its rows'
// layout, and clearing a timetable (every course, or nothing when the save fails).
#include "AppTestSupport.h"

#include "cd/Coordinator.h"
#include "cd/SQLiteStore.h"
#include "dev/Device.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/Veltrane.h"
#include "ns/Calendar.h"
#include "ns/TimeZone.h"
#include "screens/timetable/ClassesViewController.h"
#include "screens/timetable/VeltraneViewCell.h"
#include "screens/timetable/VeltraneViewController.h"
#include "ui/AlertView.h"
#include "ui/Label.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace {

// Both the fixture's region and the Python script get this zone, so they agree on where one day
// ends and the next begins.
constexpr const char* kZone = "Asia/Shanghai";
constexpr double kDay = 86400;

struct ClassSpec {
    int weekday; // 0 Sunday .. 6 Saturday
    const char* begin;
    const char* end;
    const char* name;
    // Null leaves the course's note unset, while an empty string sets it to empty; the rows show
    // "No note" for both.
    const char* note;
    std::optional<double> start; // days from now
    std::optional<double> finish;
    int repeat; // 0 weekly, 1 every other week, ...
};

// On Wednesday 11 March 2026: Monday holds a class of this week, one of next week, one in three
// weeks and one finished earlier in the morning than all of them; Wednesday two of this week in
// reverse order of entry and a fortnightly one off this week; Sunday an undated one.
const ClassSpec kClasses[] = {
    { 1, "10:00", "10:45", "Physics", "Lab", 5, 60, 0 },
    { 1, "08:00", "08:45", "Calculus", "Room 1", -10, 60, 0 },
    { 1, "07:00", "07:45", "Old", nullptr, -60, -20, 0 },
    { 1, "09:00", "09:45", "Later", "", 19, 90, 0 },
    { 3, "13:00", "14:30", "Biology", nullptr, -3, 40, 0 },
    { 3, "09:00", "10:00", "Chemistry", nullptr, -3, 40, 0 },
    { 3, "15:00", "16:00", "Seminar", nullptr, -7, 80, 1 },
    { 0, "20:00", "21:30", "Music", nullptr, std::nullopt, std::nullopt, 0 },
};

ns::Date timeOfDay(const char* hhmm)
{
    // The base is local midnight of the reference date: 10:45 becomes that plus 10 * 3600 + 45 *
    // 60 = 38700 seconds. The current calendar decides the midnight, so the region guard must
    // exist before this runs.
    auto base = ns::Calendar::current().startOfDayForDate(ns::Date(0));
    int h = 0, m = 0;
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_EQ(std::sscanf(hhmm, "%d:%d", &h, &m), 2);
    return base.addingTimeInterval(h * 3600 + m * 60);
}

// An app with two timetables and the class list loaded for the current one. Building it fills
// Spring with kClasses and a course without times, gives Autumn a single class, saves, and only
// then makes the controller, so its first load sees stored data. Dates are counted from the fixed
// Wednesday morning, not from the real clock.
struct ClassList {
    explicit ClassList(bool pad = false)
        : device(apptest::kWednesdayMorning)
    {
        // The device kind is set before any screen exists, since the row layout and the number of
        // questions before clearing depend on it.
        dev::Device::setCurrentForTesting(
            dev::Device::defaults(pad ? dev::UserInterfaceIdiom::Pad : dev::UserInterfaceIdiom::Phone));
        auto context = device.delegate->managedObjectContext();
        table = DataHandler::addVeltraneWithName("Spring");
        other = DataHandler::addVeltraneWithName("Autumn");
        DataHandler::setCurrentTable(table);
        for (auto& spec : kClasses)
            addClass(spec, table);
        // This class must stay out of the list and survive clearing, which is how a query or
        // deletion that ignores the timetable would be caught.
        addClass({ 2, "11:00", "12:00", "Elsewhere", nullptr, -3, 40, 0 }, other);
        // A course without any class time belongs to the timetable all the same.
        auto bare = context->insertNew<Course>("Course");
        bare->setCourseID("course-bare");
        bare->setName("Bare");
        bare->setVeltrane(table);
        device.delegate->saveContext();
        list = ui::ViewController::create<ClassesViewController>();
        list->view();
    }

    // Builds the chain of ClassTime, CourseClass and Course for one spec. The course id comes from
    // the name, so names must differ for ids to differ. Dates that the spec lacks are left unset,
    // as with Music.
    void addClass(const ClassSpec& spec, const std::shared_ptr<Veltrane>& owner)
    {
        auto context = device.delegate->managedObjectContext();
        auto course = context->insertNew<Course>("Course");
        course->setCourseID(std::string("course-") + spec.name);
        course->setName(spec.name);
        if (spec.note)
            course->setNote(std::string(spec.note));
        course->setVeltrane(owner);
        auto time
            = DataHandler::newClassTimeOnDayOfWeek(spec.weekday, timeOfDay(spec.begin), timeOfDay(spec.end), context);
        auto courseClass = DataHandler::newClassWithClassTime(time, std::nullopt, context);
        courseClass->setCourse(course);
        courseClass->setWeeklyRepeat(spec.repeat);
        double now = apptest::kWednesdayMorning;
        if (spec.start)
            courseClass->setStartDate(ns::Date(now + *spec.start * kDay));
        if (spec.finish)
            courseClass->setEndDate(ns::Date(now + *spec.finish * kDay));
    }

    // Asks the controller for each cell as a table view would and writes section|name|status|time,
    // one line per row. The text is compared whole with the Python script's output, so both must
    // keep the same format. Section 0 is Monday and section 6 is Sunday.
    std::string rows()
    {
        std::ostringstream out;
        auto& tableView = *list->tableView();
        for (int section = 0; section < list->numberOfSections(tableView); ++section) {
            for (int row = 0; row < list->numberOfRows(tableView, section); ++row) {
                auto cell = std::dynamic_pointer_cast<VeltraneViewCell>(list->cellForRow(tableView, { section, row }));
                out << section << "|" << cell->nameLabel()->text() << "|" << cell->statusLabel()->text() << "|"
                    << cell->timeLabel()->text() << "\n";
            }
        }
        return out.str();
    }

    // Reads the database, not the managed object context, so it shows what was really saved. The
    // names are sorted so that two results can be compared as text.
    std::string courseNames(const char* tableName)
    {
        return device.sql(std::string("SELECT c.name FROM Course c LEFT JOIN Veltrane v ON c.veltrane = v._pk WHERE "
                                      "v.tableName = '")
            + tableName + "' ORDER BY c.name");
    }

    // Declared first, so it is in force before the device and the class times are made, and is
    // destroyed after them.
    test::RegionGuard region { kZone };
    apptest::Device device;
    std::shared_ptr<Veltrane> table;
    std::shared_ptr<Veltrane> other;
    std::shared_ptr<ClassesViewController> list;
};

// Gives the Python script the same classes, zone and moment that the fixture uses, with day
// offsets turned into absolute seconds and missing dates into null. Notes are left out, as rows()
// does not print them.
std::string oracleInput()
{
    std::ostringstream json;
    // The default of six digits would round the timestamps; 17 significant digits bring a double
    // back exactly.
    json.precision(17);
    json << "{\"zone\": \"" << kZone << "\", \"now\": " << apptest::kWednesdayMorning << ", \"classes\": [";
    bool first = true;
    for (auto& spec : kClasses) {
        json << (first ? "" : ", ") << "{\"weekday\": " << spec.weekday << ", \"begin\": \"" << spec.begin
             << "\", \"end_time\": \"" << spec.end << "\", \"name\": \"" << spec.name
             << "\", \"repeat\": " << spec.repeat << ", \"start\": ";
        if (spec.start)
            json << apptest::kWednesdayMorning + *spec.start * kDay;
        else
            json << "null";
        json << ", \"end\": ";
        if (spec.finish)
            json << apptest::kWednesdayMorning + *spec.finish * kDay;
        else
            json << "null";
        json << "}";
        first = false;
    }
    json << "]}";
    return json.str();
}

} // namespace

TEST(ClassList, SectionsOrderAndStatusesFollowTheClassesDates)
{
    ClassList fixture;
    // The expected rows come from a separate Python calculation, so section order, sorting and
    // status text are not checked against the app's own logic.
    auto expected
        = test::python(test::readFile(test::sourceDir() / "tests/timetable/class_list_oracle.py"), {}, oracleInput());
    EXPECT_EQ(fixture.rows(), expected);

    auto& table = *fixture.list->tableView();
    // Empty weekdays take no room; the Sunday section comes last and is named after Sunday.
    for (int section = 0; section < 7; ++section) {
        SCOPED_TRACE(section);
        bool empty = fixture.list->numberOfRows(table, section) == 0;
        // With these classes Monday, Wednesday and Sunday get 25 points, and the other four days
        // 0.
        EXPECT_EQ(*fixture.list->heightForHeader(table, section), empty ? 0 : 25);
    }
    auto sunday = fixture.list->viewForHeader(table, 6);
    bool named = false;
    for (auto& view : sunday->subviews()) {
        if (auto label = std::dynamic_pointer_cast<ui::Label>(view))
            named = label->text() == "Sun";
    }
    EXPECT_TRUE(named);
    EXPECT_FALSE(fixture.list->placeHoderView()->superview());
}

TEST(ClassList, RowsShowNotesAndHideAnEmptyStatus)
{
    for (bool pad : { false, true }) {
        SCOPED_TRACE(pad ? "pad" : "phone");
        ClassList fixture(pad);
        auto& contents = fixture.list->contents();
        ASSERT_FALSE(contents[0].empty());
        struct Case {
            const char* name;
            const char* note;
            bool statusShown;
            bool expired;
        };
        // Calculus is already running every week and has no status; Later starts in the future and
        // shows one; Old ended 20 days ago, so it shows one and also counts as expired.
        const Case cases[] = {
            { "Calculus", "Room 1", false, false },
            { "Later", "No note", true, false },
            { "Old", "No note", true, true },
        };
        for (auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::shared_ptr<ClassTime> time;
            for (auto& candidate : contents[0]) {
                if (candidate->courseClass()->course()->name() == c.name)
                    time = candidate;
            }
            ASSERT_TRUE(time);
            // The cell is built by hand and filled through the controller's own static method, so
            // its size is known and the table plays no part.
            auto cell = VeltraneViewCell::create(ui::TableViewCellStyle::Value1, "Cell");
            double width = pad ? 448 : 320;
            cell->setFrame({ 0, 0, width, pad ? 78.0 : 60.0 });
            ClassesViewController::configureCell(*cell, *time);
            cell->layoutIfNeeded();
            EXPECT_EQ(cell->noteLabel()->text(), c.note);
            EXPECT_EQ(cell->statusLabel()->isHidden(), !c.statusShown);
            EXPECT_EQ(cell->isExpired(), c.expired);
            // The time hugs the right edge and the name stops 40 points short of it.
            auto timeFrame = cell->timeLabel()->frame();
            EXPECT_EQ(timeFrame.maxX(), cell->contentView()->bounds().width() - 20);
            // The check is on the width: a time label starting at x = 200 leaves a name 160 points
            // wide.
            EXPECT_EQ(cell->nameLabel()->frame().width(), timeFrame.x() - 40);
            auto status = cell->statusLabel()->frame();
            EXPECT_EQ(status.maxX(), cell->contentView()->bounds().width() - 20);
            EXPECT_EQ(status.y(), pad ? 41 : 31);
        }
    }
}

TEST(ClassList, ClearingDeletesEveryCourseOfTheTimetableOnly)
{
    ClassList fixture;
    apptest::RefreshCounter refreshes;
    ASSERT_NE(fixture.courseNames("Spring"), "");
    auto before = fixture.courseNames("Autumn");
    ASSERT_FALSE(ClassesViewController::deleteAllCoursesOfCurrentTable().isError());
    fixture.device.environment.runUntilIdle();
    // The course without class times goes too, and with the courses their classes and times.
    EXPECT_EQ(fixture.courseNames("Spring"), "");
    EXPECT_EQ(fixture.courseNames("Autumn"), before);
    // The fixture adds nine class times, eight to Spring and one to Autumn, so the one left
    // belongs to Elsewhere.
    EXPECT_EQ(fixture.device.sql("SELECT COUNT(*) FROM ClassTime"), "1\n");
    EXPECT_EQ(fixture.device.sql("SELECT COUNT(*) FROM CourseClass"), "1\n");
    EXPECT_GE(refreshes.count, 1);
    EXPECT_EQ(fixture.rows(), "");
    EXPECT_TRUE(fixture.list->placeHoderView()->superview());
}

TEST(ClassList, AFailedClearDeletesNothingAndSaysSo)
{
    ClassList fixture(true);
    auto names = fixture.device.sql("SELECT name FROM Course ORDER BY name");
    auto rows = fixture.rows();
    auto stores = fixture.device.delegate->managedObjectContext()->persistentStoreCoordinator()->stores();
    ASSERT_FALSE(stores.empty());
    for (auto& store : stores)
        store->setCommitsFailForTesting(true);

    // Two questions on the pad; the second one's clear button deletes.
    fixture.list->clearCurrentVeltrane();
    ASSERT_EQ(ui::AlertView::visibleAlerts().size(), 1u);
    EXPECT_EQ(ui::AlertView::topAlert()->title(), "Clear the timetable?");
    ASSERT_TRUE(ui::AlertView::pressButton(1));
    ASSERT_EQ(ui::AlertView::visibleAlerts().size(), 1u);
    EXPECT_EQ(ui::AlertView::topAlert()->title(), "Really clear?");
    ASSERT_TRUE(ui::AlertView::pressButton(1));
    fixture.device.environment.runUntilIdle();

    ASSERT_EQ(ui::AlertView::visibleAlerts().size(), 1u);
    EXPECT_EQ(ui::AlertView::topAlert()->title(), "The timetable could not be cleared");
    EXPECT_EQ(fixture.device.sql("SELECT name FROM Course ORDER BY name"), names);
    // The main context holds every course unchanged: a later save writes no deletion after all.
    EXPECT_FALSE(fixture.device.delegate->managedObjectContext()->hasChanges());
    // Makes the list rebuild from the context, so the next line compares what the context holds
    // now, not rows left from before.
    fixture.list->handleMainContextUpdate(nullptr);
    EXPECT_EQ(fixture.rows(), rows);
    // Closes the failure alert; the cancel loop below expects no alert to remain.
    ASSERT_TRUE(ui::AlertView::pressButton(0));
    // Saving works again from here, so unchanged courses in the loop below are due to the cancel
    // and not to a failing store.
    for (auto& store : stores)
        store->setCommitsFailForTesting(false);

    // A cancel at either question deletes nothing.
    for (int step : { 1, 2 }) {
        SCOPED_TRACE(step);
        fixture.list->clearCurrentVeltrane();
        if (step == 2) {
            ASSERT_TRUE(ui::AlertView::pressButton(1));
        }
        ASSERT_TRUE(ui::AlertView::pressButton(0));
        fixture.device.environment.runUntilIdle();
        EXPECT_TRUE(ui::AlertView::visibleAlerts().empty());
        EXPECT_EQ(fixture.device.sql("SELECT name FROM Course ORDER BY name"), names);
    }
}

TEST(ClassList, TheWeekScreensListModeOnThePhone)
{
    ClassList fixture;
    auto window = ui::Window::create();
    auto week = ui::ViewController::create<VeltraneViewController>();
    auto navigation = ui::ViewController::create<ui::NavigationController>(week);
    ui::ViewController::setRootViewController(window, navigation);
    window->makeKeyAndVisible();
    EXPECT_FALSE(week->isListMode());
    week->showList();
    fixture.device.environment.runUntilIdle();
    auto list = week->listViewController();
    ASSERT_TRUE(list);
    EXPECT_EQ(navigation->topViewController(), list);
    // Taken off the screen (the phone turned to landscape), the list keeps the mode and comes back.
    week->hideList();
    EXPECT_EQ(navigation->topViewController(), week);
    EXPECT_TRUE(week->isListMode());
    week->showList();
    EXPECT_EQ(navigation->topViewController(), list);
    EXPECT_EQ(week->listViewController(), list);
    // Only the list's own back button ends the mode.
    list->shareTable();
    EXPECT_EQ(navigation->topViewController(), week);
    EXPECT_FALSE(week->isListMode());
}
