/*
 * Tests the exam list screen: which exam leads, when the tab badge is posted, how the rows look,
 * and how the second list, of public tests, loads, refreshes, scrolls and opens its pages.
 * ExamsDevice fixes the clock and the zone, stores exams and records the badges posted, so a test
 * typically makes its settings, opens the list and reads the controller's state. The parameterized
 * cases compare that state with a Python oracle given the same input as JSON. Rows of the test
 * list come from a posted update notification or from a kept file, which is read in the background
 * and needs the event loop to run.
 */
#include "AppTestSupport.h"

#include "cd/Context.h"
#include "dev/Device.h"
#include "kit/ADHandler.h"
#include "kit/TestListEntry.h"
#include "kitui/RefreshTableHeaderView.h"
#include "model/DataHandler.h"
#include "model/Exam.h"
#include "model/SettingsKeys.h"
#include "ns/DateFormatter.h"
#include "ns/FileManager.h"
#include "ns/NotificationCenter.h"
#include "ns/Thread.h"
#include "ns/TimeZone.h"
#include "ns/UserDefaults.h"
#include "screens/exams/ExamHeaderView.h"
#include "screens/exams/ExamTableViewCell.h"
#include "screens/exams/ExamsViewController.h"
#include "screens/settings/TestDetailViewController.h"
#include "support/ReadsOfFile.h"
#include "ui/Button.h"
#include "ui/GestureRecognizer.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/TableViewCell.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iomanip>
#include <set>
#include <sstream>

namespace {

// Shared by the region guard, the date parser and the oracle's input, so all of them split time
// into the same calendar days.
constexpr const char* kZone = "Europe/Berlin";

// Local wall-clock time in Berlin as a date (input only; the oracle reads the UNIX seconds).
ns::Date berlin(const char* text)
{
    // The zone is set on the formatter itself, so the parsed instant does not hang on the process
    // default.
    ns::DateFormatter formatter;
    formatter.setTimeZone(*ns::TimeZone::named(kZone));
    formatter.setDateFormat("yyyy-MM-dd HH:mm:ss");
    auto date = formatter.dateFromString(text);
    EXPECT_TRUE(date.has_value()) << text;
    // A text that does not parse is reported as a failure, and the test goes on with a fixed date
    // instead of reading an empty optional.
    return date.value_or(ns::Date(0));
}

// The oracle counts from 1970, while the device clock is set from the reference date; mixing the
// two would shift the input by decades.
double unix(ns::Date date) { return date.timeIntervalSince1970(); }

// The time is Berlin wall-clock text in the form that berlin() parses, seconds included.
struct ExamSpec {
    const char* name;
    const char* when;
    bool topMost;
};

struct BadgeCase {
    // Also becomes the generated test's name, so it must be unique within the suite and hold only
    // letters, digits or underscores.
    const char* title;
    const char* now;
    std::vector<ExamSpec> exams;
    bool automatic;
    bool badgeOn;
    const char* lastBadge; // nullptr: none stored
};

// Escapes quotes and backslashes only, which is enough for the exam names used here. A control
// character such as a newline would pass through and make the JSON invalid.
std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// A phone device in Berlin at `now`, with the exams stored and the settings made.
struct ExamsDevice {
    explicit ExamsDevice(const char* now, bool pad = false)
        : device(berlin(now).timeIntervalSinceReferenceDate())
    {
        dev::Device::setCurrentForTesting(
            dev::Device::defaults(pad ? dev::UserInterfaceIdiom::Pad : dev::UserInterfaceIdiom::Phone));
        auto& center = ns::NotificationCenter::defaultCenter();
        // The callback captures this fixture, and the token is the key under which the destructor
        // takes it off again.
        center.addObserver(
            token,
            [this](const ns::Notification& notification) {
                // Each post is appended, so the size of the list tells how often the badge was
                // posted and its last element what is showing.
                auto& badge = notification.object.dictionary();
                EXPECT_EQ(badge.get("category").string(), "exam");
                badges.push_back(badge.get("badgeNum").integerValue());
            },
            "updateTabBadge");
    }
    // The center outlives the fixture, so a callback left registered would write into a destroyed
    // list.
    ~ExamsDevice() { ns::NotificationCenter::defaultCenter().removeObserver(token.get()); }

    // Saves after each exam, so with a list already open every call is a store change of its own.
    // A failed ASSERT here leaves only this method, not the calling test.
    void add(const ExamSpec& spec)
    {
        auto context = device.delegate->managedObjectContext();
        auto exam = context->insertNew<Exam>("Exam");
        exam->setExamID(std::string("id-") + spec.name);
        exam->setName(spec.name);
        exam->setDate(berlin(spec.when));
        exam->setTopMost(spec.topMost);
        ASSERT_FALSE(context->save().isError());
    }

    std::shared_ptr<ExamsViewController> open()
    {
        auto controller = ui::ViewController::create<ExamsViewController>();
        // The navigation controller is held by the fixture, so it stays alive after this method
        // returns and tests can push to it and inspect it.
        navigation = ui::ViewController::create<ui::NavigationController>(controller);
        // Views load on first access, and this call forces it. Tests read the order and the badge
        // right after open(), with no window or event loop in between.
        controller->view();
        return controller;
    }

    // Declared first because members are built in this order: the zone has to be in place before
    // the device starts.
    test::RegionGuard region { kZone };
    apptest::Device device;
    // Only the address matters, as the observer's identity; the number stored is not read.
    std::shared_ptr<int> token { std::make_shared<int>(0) };
    std::shared_ptr<ui::NavigationController> navigation;
    std::vector<int64_t> badges;
};

// The text must match the oracle's output character for character, including the labels, the "-"
// for no top exam and the final newline.
std::string describe(const ExamsViewController& list, const ExamsDevice& device, ns::Date now)
{
    std::ostringstream out;
    out << "order: ";
    for (size_t i = 0; i < list.exams().size(); ++i)
        out << (i ? "," : "") << list.exams()[i]->name();
    auto top = list.headerView()->exam();
    out << "\ntop: " << (top ? top->name() : "-");
    out << "\nN: " << (top ? top->countDown() : 0);
    out << "\nbadge: " << (device.badges.empty() ? std::string("none") : std::to_string(device.badges.back()));
    auto last = ns::UserDefaults::standardUserDefaults().objectForKey(VeltraneSettingsTabBadgeTopExamLastBadgeKey);
    std::string state = "absent";
    // "now" means that the stored date equals the current clock, so the badge was recorded in this
    // run. An older date prints "kept", which shows that the day's record was left alone.
    if (last.isDate())
        state = last.date() == now ? "now" : "kept";
    out << "\nlast: " << state << "\n";
    return out.str();
}

// GoogleTest finds this by its name and argument type and prints the title of a failing case
// instead of the raw bytes of the struct.
void PrintTo(const BadgeCase& c, std::ostream* out) { *out << c.title; }

class TopExamAndBadge : public ::testing::TestWithParam<BadgeCase> { };

// Both sides get the same exams and settings, one through the store and the other as JSON, and
// only the two descriptions are compared.
TEST_P(TopExamAndBadge, MatchesTheCalendarDaysOfTheZone)
{
    auto& c = GetParam();
    ExamsDevice phone(c.now);
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    // Both settings are written before the list opens, because opening it already picks the top
    // exam and may post the badge.
    defaults.setBool(c.automatic, VeltraneSettingsAutomaticTopExamKey);
    defaults.setBool(c.badgeOn, VeltraneSettingsTabBadgeTopExamKey);
    if (c.lastBadge)
        defaults.setObject(ns::Value(berlin(c.lastBadge)), VeltraneSettingsTabBadgeTopExamLastBadgeKey);
    std::ostringstream input;
    // Fixed notation is needed: with the stream's default six digits, 1774422000 (25 March 2026,
    // 08:00 in Berlin) would be written as 1.77442e+09 and lose the time of day.
    input << std::fixed << std::setprecision(3) << "{\"zone\": \"" << kZone << "\", \"now\": " << unix(berlin(c.now))
          << ", \"automatic\": " << (c.automatic ? "true" : "false")
          << ", \"badgeOn\": " << (c.badgeOn ? "true" : "false") << ", \"lastBadge\": ";
    if (c.lastBadge)
        input << unix(berlin(c.lastBadge));
    else
        input << "null";
    input << ", \"exams\": [";
    // One loop fills the store and the JSON, so the oracle cannot be given other exams than the
    // list.
    for (size_t i = 0; i < c.exams.size(); ++i) {
        phone.add(c.exams[i]);
        input << (i ? ", " : "") << "{\"name\": " << jsonString(c.exams[i].name)
              << ", \"date\": " << unix(berlin(c.exams[i].when))
              << ", \"topMost\": " << (c.exams[i].topMost ? "true" : "false") << "}";
    }
    input << "]}";
    auto expected = test::python(test::readFile(test::sourceDir() / "tests/exams/top_exam_oracle.py"), {}, input.str());

    auto list = phone.open();
    EXPECT_EQ(describe(*list, phone, ns::Date::now()), expected);
    // Opening may touch the top exam more than once, but it may post one badge at most.
    EXPECT_LE(phone.badges.size(), 1u);
    // The rows show the exams in the same order.
    ASSERT_EQ(list->tableView()->numberOfRows(0), int(list->exams().size()));
    // The controller is asked for each cell directly, so rows outside a visible area are checked
    // too.
    for (int row = 0; row < int(list->exams().size()); ++row) {
        auto cell = std::dynamic_pointer_cast<ExamTableViewCell>(list->cellForRow(*list->tableView(), { 0, row }));
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->exam(), list->exams()[row]);
    }
}

// The names count from 25 March 2026: 8 April is 14 days on and 9 April is 15. In a case whose
// clock stands at 26 March the same exams are 13 and 14 days away.
const ExamSpec kToday { "Today 10:00", "2026-03-25 10:00:00", false };
const ExamSpec kTomorrow { "Tomorrow", "2026-03-26 09:00:00", false };
const ExamSpec kIn14 { "In 14 days", "2026-04-08 09:00:00", false };
const ExamSpec kIn15 { "In 15 days", "2026-04-09 09:00:00", false };
const ExamSpec kPast { "Last week", "2026-03-18 09:00:00", false };
const ExamSpec kLongPast { "Last month", "2026-02-20 09:00:00", false };

// The cases sit on the edges of the rules: a minute before and exactly at two hours past an exam,
// either side of midnight, and the days the clocks change. On the spring eve, 28 March 23:30 to 30
// March 00:30 is just 24 hours, as the 29th has only 23, yet it spans two calendar days. On the
// autumn day, 00:00:01 and 23:59:59 lie almost 25 hours apart but share one date.
INSTANTIATE_TEST_SUITE_P(Sets, TopExamAndBadge,
    ::testing::Values(BadgeCase { "OnePinned", "2026-03-25 08:00:00",
                          { kToday, kTomorrow, { "Pinned far", "2026-05-01 09:00:00", true } }, false, true, nullptr },
        BadgeCase { "TwoPinnedFirstInListOrderWins", "2026-03-25 08:00:00",
            { { "Pinned far", "2026-05-01 09:00:00", true }, { "Pinned near", "2026-04-02 09:00:00", true }, kToday },
            false, true, nullptr },
        BadgeCase { "AutomaticNearest", "2026-03-25 08:00:00", { kIn15, kTomorrow, kPast }, true, true, nullptr },
        BadgeCase {
            "AutomaticOffNoPin", "2026-03-25 08:00:00", { kIn15, kTomorrow }, false, true, "2026-03-24 00:01:00" },
        BadgeCase {
            "AllOverdueAutomatic", "2026-03-25 08:00:00", { kPast, kLongPast }, true, true, "2026-03-24 00:01:00" },
        BadgeCase { "TodayBeforeTwoHoursPast", "2026-03-25 11:59:00", { kToday, kTomorrow }, true, true, nullptr },
        BadgeCase { "TodayTwoHoursPast", "2026-03-25 12:00:00", { kToday, kTomorrow }, true, true, nullptr },
        BadgeCase { "FourteenAndFifteenDays", "2026-03-25 23:59:00", { kIn15, kIn14 }, true, true, nullptr },
        BadgeCase { "JustAfterMidnight", "2026-03-26 00:00:30", { kIn15, kIn14, kTomorrow }, true, true,
            "2026-03-25 23:00:00" },
        BadgeCase { "AlreadyBadgedToday", "2026-03-25 23:59:00", { kTomorrow }, true, true, "2026-03-25 00:01:00" },
        BadgeCase { "BadgeSettingOff", "2026-03-25 08:00:00", { kTomorrow }, true, false, "2026-03-25 00:01:00" },
        BadgeCase { "SpringChangeEve", "2026-03-28 23:30:00", { { "After the change", "2026-03-30 00:30:00", true } },
            false, true, nullptr },
        BadgeCase { "SpringChangeDay", "2026-03-29 03:30:00", { { "After the change", "2026-03-30 00:30:00", true } },
            false, true, "2026-03-28 23:30:00" },
        BadgeCase { "SpringChangeNextMidnight", "2026-03-30 00:00:10",
            { { "After the change", "2026-03-30 00:30:00", true }, kIn15 }, true, true, "2026-03-29 03:30:00" },
        BadgeCase { "AutumnChangeDay", "2026-10-25 02:30:00", { { "Monday", "2026-10-26 09:00:00", false } }, true,
            true, "2026-10-24 23:59:00" },
        BadgeCase { "AutumnChangeLateEvening", "2026-10-25 23:59:59", { { "Monday", "2026-10-26 09:00:00", false } },
            true, true, "2026-10-25 00:00:01" },
        BadgeCase { "NoExams", "2026-03-25 08:00:00", {}, true, true, "2026-03-24 08:00:00" }),
    [](const auto& info) { return std::string(info.param.title); });

// The order, the counts and the automatic top exam move with the clock alone: the two-hour mark of
// an exam re-sorts the rows by itself, and a significant time change (midnight) brings the day's
// one badge.
TEST(ExamsList, TimeAloneResortsTheRowsAndBadgesOncePerDay)
{
    // The exam was at 10:00 and the clock stands at 10:30, so its two-hour mark is 90 minutes
    // away.
    ExamsDevice phone("2026-03-25 10:30:00");
    auto& defaults = ns::UserDefaults::standardUserDefaults();
    defaults.setBool(true, VeltraneSettingsAutomaticTopExamKey);
    defaults.setBool(true, VeltraneSettingsTabBadgeTopExamKey);
    phone.add(kToday);
    phone.add({ "Friday", "2026-03-27 09:00:00", false });
    auto list = phone.open();
    ASSERT_EQ(list->exams().size(), 2u);
    EXPECT_EQ(list->exams()[0]->name(), "Today 10:00");
    EXPECT_TRUE(phone.badges.empty()) << "today's exam counts 0 days";

    // Two hours past the exam it is over and the next exam leads, with no store change at all.
    phone.device.environment.advance(90 * 60 - 1);
    EXPECT_EQ(list->exams()[0]->name(), "Today 10:00") << "a second before its two-hour mark";
    EXPECT_TRUE(phone.badges.empty());
    // The clock reaches 12:00:00 exactly and nothing calls the list, so the new order can only
    // come from a timer of its own.
    phone.device.environment.advance(1);
    ASSERT_EQ(list->exams().size(), 2u);
    EXPECT_EQ(list->exams()[0]->name(), "Friday");
    // Asks the table for the cell on show rather than the controller for a new one, which proves
    // that the rows were reloaded along with the array.
    auto first = std::dynamic_pointer_cast<ExamTableViewCell>(list->tableView()->cellForRow({ 0, 0 }));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->exam()->name(), "Friday");
    ASSERT_TRUE(list->headerView()->exam());
    EXPECT_EQ(list->headerView()->exam()->name(), "Friday");
    // From the 25th to Friday the 27th is two days. Today's exam counted 0 and brought no badge,
    // so this is the first of the day.
    ASSERT_EQ(phone.badges, std::vector<int64_t> { 2 });

    // Later the same day: no second badge. After midnight: one more, one day less.
    list->updateTopExam();
    EXPECT_EQ(phone.badges.size(), 1u);
    // From 12:00 this leads to 00:30 on the 26th, a new calendar day although far less than 24
    // hours have passed.
    phone.device.environment.advance(12.5 * 3600);
    list->updateTopExam();
    // The repeated call must add nothing, as the day's badge has just been posted.
    list->updateTopExam();
    EXPECT_EQ(phone.badges, (std::vector<int64_t> { 2, 1 }));
}

// A pinned exam five days off with the badge setting on would bring a badge on a phone, so an
// empty record here is due to the device kind alone.
TEST(ExamsList, PadNeverPostsTheBadge)
{
    ExamsDevice pad("2026-03-25 08:00:00", true);
    ns::UserDefaults::standardUserDefaults().setBool(true, VeltraneSettingsTabBadgeTopExamKey);
    pad.add({ "Pinned", "2026-03-30 09:00:00", true });
    auto list = pad.open();
    list->updateTopExam();
    EXPECT_TRUE(pad.badges.empty());
    EXPECT_FALSE(list->tableView()->tableHeaderView());
}

// The placeholder goes away in two manners: it is hidden while the test list shows, and it leaves
// the view tree once there is an exam.
TEST(ExamsList, SwitchingListsAndStoreChangesBringTheExamsBack)
{
    ExamsDevice phone("2026-03-25 08:00:00");
    auto list = phone.open();
    EXPECT_TRUE(list->placeHoderView()->superview()) << "no exams: the add button shows";
    list->toggleList(list->myListButton().get());
    EXPECT_EQ(list->listIndex(), 0) << "the shown list's own button does nothing";
    list->toggleList(list->testListButton().get());
    EXPECT_EQ(list->listIndex(), 1);
    EXPECT_FALSE(list->tableView()->tableHeaderView());
    EXPECT_FALSE(list->refreshHeaderView()->isHidden());
    EXPECT_TRUE(list->placeHoderView()->isHidden());

    phone.add(kTomorrow);
    // The store change reaches the list through queued work, so the loop has to run before the
    // checks.
    phone.device.environment.runUntilIdle();
    EXPECT_EQ(list->listIndex(), 0) << "a store change shows the exams again";
    EXPECT_EQ(list->tableView()->tableHeaderView(), list->headerView());
    EXPECT_EQ(list->exams().size(), 1u);
    EXPECT_FALSE(list->placeHoderView()->superview());
}

// Each state of an exam row, as the list shows it.
TEST(ExamsList, CellLooksFollowTheExamsState)
{
    ExamsDevice phone("2026-03-25 12:30:00");
    struct Row {
        ExamSpec exam;
        bool withPlace;
        const char* count;
        bool whiteCount;
        const char* background;
        bool happy;
    };
    // At 12:30 the 11:00 exam is 90 minutes old and still reads "Today", while the 10:00 one is
    // past its two hours and shows the happy view without a count. Fourteen days is the last
    // distance with the yellow background and the white count; fifteen gets the plain look.
    const Row rows[] = {
        { kIn15, true, "15", false, "ButtonTestTableList", false },
        { kIn14, true, "14", true, "ButtonTestTableListYellow", false },
        { kTomorrow, false, "1", true, "ButtonTestTableListYellow", false },
        { { "Later today", "2026-03-25 11:00:00", false }, true, "Today", false, "ButtonTestTableList", false },
        { kToday, true, "", false, "ButtonTestTableList", true },
        { kPast, true, "", false, "ButtonTestTableList", true },
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.exam.name);
        auto context = phone.device.delegate->managedObjectContext();
        auto exam = context->insertNew<Exam>("Exam");
        exam->setName(row.exam.name);
        exam->setDate(berlin(row.exam.when));
        if (row.withPlace)
            exam->setPlace("Hall 2");
        // The cell is built without a table, so it needs a frame and a layout pass of its own
        // before its labels are read.
        auto cell = ExamTableViewCell::create(ExamTableViewCell::kExamCell);
        cell->setFrame({ 0, 0, 320, 60 });
        cell->setExam(exam);
        cell->layoutIfNeeded();
        EXPECT_EQ(cell->countDownLabel()->text(), row.count);
        auto white = cg::Color::whiteColor();
        // Compares two booleans, so a white count where none belongs fails just as a missing one
        // does.
        EXPECT_EQ(cell->countDownLabel()->textColor() == white, row.whiteCount);
        EXPECT_EQ(cell->backgroundImageName(), row.background);
        EXPECT_EQ(!cell->happyView()->isHidden(), row.happy);
        EXPECT_EQ(cell->placeLabel()->text(), row.withPlace ? "Hall 2" : "Place unknown");
        EXPECT_EQ(cell->nameLabel()->text(), row.exam.name);
        // Reuse clears every text.
        cell->prepareForReuse();
        EXPECT_EQ(cell->nameLabel()->text(), "");
        EXPECT_EQ(cell->countDownLabel()->text(), "");
        EXPECT_FALSE(cell->exam());
    }
}

} // namespace

namespace {

// Runs one pull through its states, then ends it with a failed download, an unusable body and a
// good one, checking the rows after each.
TEST(ExamsList, PullingRefreshesTheTestListAndAFailedDownloadKeepsIt)
{
    ExamsDevice phone("2026-03-25 08:00:00");
    auto list = phone.open();
    list->toggleList(list->testListButton().get());
    auto& table = *list->tableView();
    // Posting the update notification takes the place of a finished download; a null object means
    // that the download failed.
    auto post = [](ns::Value object) {
        ns::NotificationCenter::defaultCenter().post("VeltraneTestListDidUpdateNotification", std::move(object));
    };
    auto entry = [](const char* title, const char* content) {
        return ns::Value::dictionary({ { "title", ns::Value(title) }, { "content", ns::Value(content) } });
    };
    // One entry is already past and still gets a row, so this list does not drop tests by date.
    post(ns::Value::array({ entry("Spring finals", "2026-04-01 09:00"), entry("Past test", "2026-03-01 09:00") }));
    ASSERT_EQ(table.numberOfRows(0), 2);

    // The header changes state between 30 and 70 points of pull, and only while a drag is going
    // on. Letting go beyond that point starts the reload.
    table.beginDragging();
    table.setContentOffset({ 0, -30 });
    EXPECT_EQ(list->refreshHeaderView()->state(), RefreshState::Normal);
    table.setContentOffset({ 0, -70 });
    EXPECT_EQ(list->refreshHeaderView()->state(), RefreshState::Pulling);
    table.endDragging();
    EXPECT_TRUE(list->isReloading());
    EXPECT_EQ(list->refreshHeaderView()->state(), RefreshState::Loading);
    // The inset of 60 keeps the refresh header in sight while loading; it must return to 0
    // afterwards or the rows would stay pushed down.
    EXPECT_EQ(table.contentInset().top, 60);

    // A failed download: the refresh ends and the old rows stay.
    post(ns::Value());
    EXPECT_FALSE(list->isReloading());
    EXPECT_EQ(list->refreshHeaderView()->state(), RefreshState::Normal);
    EXPECT_EQ(table.contentInset().top, 0);
    ASSERT_EQ(table.numberOfRows(0), 2);

    // A body with nothing usable in it is no better; a good one replaces the rows, bad entries left out.
    post(ns::Value::array({ ns::Value(int64_t(1)), ns::Value::dictionary({ { "title", ns::Value(int64_t(2)) } }) }));
    // Neither the bare number nor the entry with a numeric title is usable, so nothing is left to
    // show and the earlier two rows remain.
    EXPECT_EQ(table.numberOfRows(0), 2);
    // The null element is skipped without spoiling the good entry beside it, which alone replaces
    // the old rows.
    post(ns::Value::array({ ns::Value(), entry("Only one", "2026-03-27 08:00") }));
    ASSERT_EQ(table.numberOfRows(0), 1);
    auto cell = std::dynamic_pointer_cast<ExamTableViewCell>(list->cellForRow(table, { 0, 0 }));
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->reuseIdentifier(), "TestCell");
    EXPECT_EQ(cell->nameLabel()->text(), "Only one");
    // From 25 to 27 March is two days, counted by date although the exact span is 48 hours as
    // well.
    EXPECT_EQ(cell->countDownLabel()->text(), "2");
    EXPECT_TRUE(cell->happyView()->isHidden());
}

} // namespace

// A kept test list just under its bound is read and decoded off the main thread: the tab opens at
// once and lists the tests once the list arrives.
TEST(ExamsList, AKeptTestListAtItsBoundIsReadOffTheMainThreadAndListedWhenItArrives)
{
    ExamsDevice phone("2026-03-25 08:00:00");
    auto path = ADHandler::testListPath();
    // The folder may not exist yet on a new device, and the file could not be written without it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::string entry = R"({"title": "Spring finals", "content": "2026-04-01 09:00"},)";
    // The division rounds down and 16 bytes are held back, so the opening bracket still fits under
    // the bound.
    int count = int((TestListEntry::kMaxListSize - 16) / entry.size());
    std::string feed = "[";
    for (int i = 0; i < count; ++i)
        feed += entry;
    // Overwrites the comma after the last entry, which makes the JSON valid without changing its
    // size.
    feed.back() = ']';
    ASSERT_LE(feed.size(), TestListEntry::kMaxListSize);
    // Guards the setup itself: the feed must lie within one entry and 16 bytes of the bound, or
    // the test would no longer try the largest list.
    ASSERT_GT(feed.size(), TestListEntry::kMaxListSize - entry.size() - 16);
    test::writeFile(path, feed);
    // Watching starts before the list opens, so an early read on the main thread is counted too.
    test::ReadsOfFile reads(path);

    auto list = phone.open();
    list->toggleList(list->testListButton().get());
    ASSERT_TRUE(phone.device.environment.runUntil([&] { return list->tableView()->numberOfRows(0) == count; }, 60))
        << "the tab lists the kept tests once they are read";
    // Without at least one read seen, the zero expected on the next line would prove nothing.
    EXPECT_GT(reads.reads(), 0);
    EXPECT_EQ(reads.mainThreadReads(), 0) << "the main thread read the kept list";
    // Taking in the kept list must not remove the file.
    EXPECT_TRUE(std::filesystem::exists(path));
}

namespace {

// The shell asks for the top exam at launch and at midnight, also while the tab was never opened:
// exams stored in between count.
TEST(ExamsList, TheTopExamOfAListNeverShownFollowsTheStore)
{
    ExamsDevice phone("2026-03-25 08:00:00");
    ns::UserDefaults::standardUserDefaults().setBool(true, VeltraneSettingsTabBadgeTopExamKey);
    // Created without asking for its view, so updateTopExam() has to work from the store and not
    // from rows that loading would have filled.
    auto list = ui::ViewController::create<ExamsViewController>();
    list->updateTopExam();
    EXPECT_TRUE(phone.badges.empty());
    phone.add({ "Pinned", "2026-03-28 09:00:00", true });
    // One day later it is the 26th, and the exam on the 28th is then two days away. The exam was
    // added after the first call, so a list remembered from that call would bring no badge.
    phone.device.environment.advance(86400);
    list->updateTopExam();
    EXPECT_FALSE(list->isViewLoaded());
    EXPECT_EQ(phone.badges, std::vector<int64_t> { 2 });
}

} // namespace

// The application hands the list its public test pages: a tapped row opens them at that entry.
TEST(ExamsList, ATappedTestOpensTheTestPagesAtItsEntry)
{
    ExamsDevice phone("2026-03-25 08:00:00");
    phone.device.delegate->loadMainInterface();
    auto list = phone.open();
    list->toggleList(list->testListButton().get());
    auto entry = [](const char* title, const char* content) {
        return ns::Value::dictionary({ { "title", ns::Value(title) }, { "content", ns::Value(content) } });
    };
    ns::NotificationCenter::defaultCenter().post("VeltraneTestListDidUpdateNotification",
        ns::Value::array({ entry("Spring finals", "2026-04-01 09:00"), entry("Language test", "2026-04-20 09:00") }));
    ASSERT_EQ(list->tableView()->numberOfRows(0), 2);
    list->didSelectRow(*list->tableView(), { 0, 1 });
    // The pages are opened through queued work, so the navigation stack is read only after the
    // loop has run.
    phone.device.environment.runUntilIdle();
    auto pages = std::dynamic_pointer_cast<TestDetailViewController>(phone.navigation->topViewController());
    ASSERT_TRUE(pages);
    // The page index equals the tapped row, and the pages hold both tests, so one can move on to
    // the others from there.
    EXPECT_EQ(pages->currentPage(), 1);
    ASSERT_EQ(pages->tests().size(), 2u);
    EXPECT_EQ(pages->tests()[1].title(), "Language test");
}

namespace {

// A test list of 20,000 good entries scrolls from top to bottom with only the cells in view (and
// the few kept for reuse) alive, each showing its own entry.
TEST(ExamsList, TwentyThousandTestsScrollWithOnlyTheVisibleCellsAlive)
{
    ExamsDevice phone("2026-03-25 08:00:00");
    auto list = phone.open();
    list->toggleList(list->testListButton().get());
    auto& table = *list->tableView();
    // The height limits how many rows are in view and thereby how many cells may exist at once.
    table.setFrame({ 0, 0, 320, 460 });
    constexpr int kCount = 20000;
    ns::Array entries;
    // Titles carry the row number, so a reused cell that kept its former text is noticed at once.
    for (int i = 0; i < kCount; ++i)
        entries.push_back(ns::Value::dictionary(
            { { "title", ns::Value("t" + std::to_string(i)) }, { "content", ns::Value("2026-04-01 09:00") } }));
    ns::NotificationCenter::defaultCenter().post("VeltraneTestListDidUpdateNotification", ns::Value(entries));
    ASSERT_EQ(table.numberOfRows(0), kCount);

    // Weak pointers record the cells without keeping them alive; strong ones would make the final
    // count meaningless.
    std::vector<std::weak_ptr<ui::TableViewCell>> seen;
    size_t mostVisible = 0;
    // The furthest scroll offset: at this point the last row touches the bottom edge of the table.
    double end = table.contentSize().height - table.bounds().height();
    ASSERT_GT(end, 0);
    // Steps of a few rows at a time, through the whole list.
    for (double y = 0;; y = std::min(end, y + 173)) {
        // The step is clamped to the end, so the last round stops exactly there and the loop
        // leaves after checking it.
        table.setContentOffset({ 0, y });
        auto visible = table.visibleCells();
        mostVisible = std::max(mostVisible, visible.size());
        for (auto& path : table.indexPathsForVisibleRows()) {
            auto cell = std::dynamic_pointer_cast<ExamTableViewCell>(table.cellForRow(path));
            ASSERT_TRUE(cell);
            ASSERT_EQ(cell->nameLabel()->text(), "t" + std::to_string(path.row));
        }
        for (auto& cell : visible)
            seen.emplace_back(cell);
        if (y >= end)
            break;
    }
    auto last = table.indexPathsForVisibleRows();
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back().row, kCount - 1);
    // A reused cell was recorded many times, so a set of addresses counts each living cell once.
    std::set<ui::TableViewCell*> alive;
    for (auto& weak : seen) {
        if (auto cell = weak.lock())
            alive.insert(cell.get());
    }
    EXPECT_GE(alive.size(), table.visibleCells().size());
    // The allowance is the cells in view plus as many again waiting for reuse, whatever the length
    // of the list.
    EXPECT_LE(alive.size(), 2 * mostVisible);
}

} // namespace

// The list is the root of its tab: each time it appears it turns the back swipe off, even when a
// pushed screen had turned it on.
TEST(ExamsList, AsTheRootOfItsTabItTurnsTheBackSwipeOff)
{
    ExamsDevice setup("2026-03-25 10:30:00");
    auto list = setup.open();
    auto window = ui::Window::create();
    // The list must be in a visible window, since the swipe is turned off when the screen appears
    // and not when its view loads.
    ui::ViewController::setRootViewController(window, setup.navigation);
    window->makeKeyAndVisible();
    auto& gesture = setup.navigation->interactivePopGestureRecognizer();
    EXPECT_FALSE(gesture->isEnabled());
    setup.navigation->pushViewController(ui::ViewController::create<ui::ViewController>(), false);
    // Plays the part of a pushed screen that allows the swipe; the pop then makes the list appear
    // again and has to undo it.
    gesture->setEnabled(true);
    setup.navigation->popViewController(false);
    EXPECT_FALSE(gesture->isEnabled());
}

// A server's "is_banner" may come as a JSON boolean or a number: the list and the page the row opens
// take it the same way, so an entry is an advertisement in both or a dated test in both.
TEST(ExamsList, TheBannerFlagReadsAlikeInTheListAndOnThePage)
{
    ExamsDevice phone("2026-03-25 08:00:00");
    phone.device.delegate->loadMainInterface();
    auto list = phone.open();
    list->toggleList(list->testListButton().get());
    struct Case {
        const char* name;
        ns::Value flag;
        bool advertisement;
    };
    // True and any number other than zero mark an advertisement, while text and null do not. The
    // 0.5 matters because a conversion to a whole number would turn it into 0.
    const Case cases[] = {
        { "true", ns::Value(true), true },
        { "1", ns::Value(int64_t(1)), true },
        { "2", ns::Value(int64_t(2)), true },
        { "0.5", ns::Value(0.5), true },
        { "false", ns::Value(false), false },
        { "0", ns::Value(int64_t(0)), false },
        { "0.0", ns::Value(0.0), false },
        { "\"1\"", ns::Value("1"), false },
        { "null", ns::Value(), false },
    };
    ns::Array entries;
    // Every entry gets a title and a valid date, so none is dropped and the row numbers match the
    // cases.
    for (auto& c : cases)
        entries.push_back(ns::Value::dictionary(
            { { "title", ns::Value(c.name) }, { "content", ns::Value("2026-04-01 09:00") }, { "is_banner", c.flag } }));
    ns::NotificationCenter::defaultCenter().post("VeltraneTestListDidUpdateNotification", ns::Value(entries));
    auto& table = *list->tableView();
    ASSERT_EQ(table.numberOfRows(0), int(std::size(cases)));
    // Opening any row brings the whole list along, so one tap is enough to compare all the
    // entries.
    list->didSelectRow(table, { 0, 0 });
    phone.device.environment.runUntilIdle();
    auto pages = std::dynamic_pointer_cast<TestDetailViewController>(phone.navigation->topViewController());
    ASSERT_TRUE(pages);
    ASSERT_EQ(pages->tests().size(), std::size(cases));
    // The same index is used for the cell and for the page's test, so this also requires both to
    // keep the posted order.
    for (size_t row = 0; row < std::size(cases); ++row) {
        auto& c = cases[row];
        SCOPED_TRACE(c.name);
        auto cell = std::dynamic_pointer_cast<ExamTableViewCell>(list->cellForRow(table, { 0, int(row) }));
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->reuseIdentifier(), c.advertisement ? "AdCell" : "TestCell");
        EXPECT_EQ(pages->tests()[row].isBanner(), c.advertisement);
    }
}
