#include "AppTestSupport.h"
#include "CourseEditorHarness.h"

#include "cd/Context.h"
#include "cd/Coordinator.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "kitui/QVPickerView.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/EditorHost.h"
#include "ns/Bundle.h"
#include "ns/Calendar.h"
#include "ns/TimeZone.h"
#include "screens/timetable/CourseDetailViewController.h"
#include "screens/timetable/CourseEditViewController.h"
#include "screens/timetable/VeltranesViewController.h"
#include "screens/widgets/PMSwitch.h"
#include "support/ScreenTaps.h"
#include "ui/AlertView.h"
#include "ui/ImageView.h"
#include "ui/Keyboard.h"
#include "ui/SimpleControls.h"
#include "ui/TextField.h"
#include "ui/Touch.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// What Python says the store should hold: each class as weekday, begin and end (seconds since the
// reference date) for times of day on the base day 2001-01-01 in the zone, plus its dates.
std::string expectedClasses(const std::string& spec)
{
    return test::python(R"(
import sys, json
from datetime import datetime, timedelta
from zoneinfo import ZoneInfo
spec = json.loads(sys.stdin.read())
zone = ZoneInfo(spec['zone'])
ref = datetime(2001, 1, 1, tzinfo=ZoneInfo('UTC'))
base = datetime(2001, 1, 1, 6, tzinfo=zone)
def at(minutes):
    return (base + timedelta(minutes=minutes) - ref).total_seconds()
def real(x):
    return x if x == '-' else repr(float(x))
for day in spec['days']:
    print('|'.join([str(day), real(at(spec['begin'])), real(at(spec['end'])), real(spec['start']), real(spec['stop']),
                    spec['repeat']]))
)",
        {}, spec);
}

// The row's editing control (its accessibility label starts with `verb`), if it shows one.
std::shared_ptr<ui::View> editingControlOf(
    CourseEditViewController& editor, ui::IndexPath path, const std::string& verb)
{
    auto cell = editor.tableView()->cellForRow(path);
    if (!cell)
        return nullptr;
    for (auto& subview : cell->subviews()) {
        if (subview->accessibilityLabel().starts_with(verb + " ") && !subview->isHidden())
            return subview;
    }
    return nullptr;
}

std::string describe(const ns::ErrorOr<void>& result)
{
    if (!result.isError())
        return "ok";
    return result.error().domain() + " " + std::to_string(result.error().code()) + " "
        + result.error().localizedDescription();
}

// The top of what the editor draws over its table (wheels, date picker and their dressing), in the
// editor's view; the view's height when nothing is up.
double topOfEditorOverlays(CourseEditViewController& editor)
{
    auto* root = editor.view().get();
    double top = root->bounds().height();
    for (auto& child : root->subviews()) {
        if (child == editor.tableView() || child->isHidden())
            continue;
        top = std::min(top, child->frame().minY());
        for (auto& part : child->subviews())
            if (!part->isHidden())
                top = std::min(top, child->convertRect(part->frame(), root).minY());
    }
    return top;
}

// On the pad, in its form sheet, the wheels (or the date picker) come up below the table: scrolled to
// its end, the table shows the colour row, and no part of any row it shows lies under them.
TEST(CourseEditor, OnThePadTheWheelsCoverNoRowOfTheTable)
{
    struct Case {
        const char* name;
        ui::IndexPath row; // the row tapped to bring the wheels up
    };
    const Case cases[] = { { "the class's wheels", { 0, 1 } }, { "the start date's picker", { 1, 1 } } };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EditorHarness harness(apptest::kWednesdayMorning, dev::UserInterfaceIdiom::Pad);
        auto editor = harness.open();
        editor->nameTextField()->typeText("Calculus");
        editor->nameTextField()->pressReturn();
        if (c.row.section == 1) {
            ASSERT_TRUE(test::tap("More options"));
            harness.device.environment.advance(1);
        }
        auto table = editor->tableView();
        bringIntoSight(harness, *editor, c.row);
        ASSERT_TRUE(tapRowShowing(*editor, c.row));
        harness.device.environment.advance(1);
        double overlays = topOfEditorOverlays(*editor);
        ASSERT_LT(overlays, editor->view()->bounds().height()) << "nothing came up";
        table->setContentOffset({ 0, std::max(0.0, table->contentSize().height - table->bounds().height()) });
        table->layoutIfNeeded();
        auto colour = table->cellForRow({ 2, 0 });
        ASSERT_TRUE(colour) << "the colour row shows at the table's end";
        auto* root = editor->view().get();
        auto shown = table->convertRect(table->bounds(), root);
        auto row = colour->convertRect(colour->bounds(), root);
        EXPECT_LT(row.minY(), shown.maxY()) << "the colour row is in sight";
        EXPECT_LE(shown.maxY(), overlays) << "the table runs on under what came up";
    }
}

TEST(CourseEditor, SavingANewCourseWithTheDefaultClassStoresFiveWorkdayClasses)
{
    EditorHarness harness;
    apptest::RefreshCounter refreshes;
    auto editor = harness.open();
    EXPECT_EQ(harness.pendingEditing, 1);
    ASSERT_TRUE(editor->nameTextField());
    EXPECT_TRUE(editor->nameTextField()->isFirstResponder()) << "the keyboard comes up for the name";
    editor->nameTextField()->typeText("Calculus");
    editor->nameTextField()->pressReturn();
    // Return on the name adds the default class and shows it on the wheels.
    ASSERT_EQ(editor->classes().size(), 1u);
    harness.device.environment.advance(1);
    EXPECT_FALSE(editor->pickerView()->isHidden());
    EXPECT_EQ(editor->pickerView()->selectedRowInComponent(0), 1) << "workdays";
    EXPECT_EQ(editor->pickerView()->selectedRowInComponent(1), 24) << "08:00";
    EXPECT_EQ(editor->pickerView()->selectedRowInComponent(2), 3) << "45 minutes";
    editor->saveChanges();
    harness.device.environment.advance(1);

    EXPECT_EQ(harness.courses(), "Calculus|-\n") << "an empty note is stored as nothing";
    EXPECT_EQ(harness.classes(),
        expectedClasses(
            R"({"zone": "Asia/Shanghai", "days": [1,2,3,4,5], "begin": 120, "end": 165, "start": "-", "stop": "-", "repeat": "-"})"));
    EXPECT_EQ(
        harness.device.sql("SELECT count(*) FROM ClassTime WHERE _pk NOT IN (SELECT time FROM CourseClass)"), "0\n")
        << "no class time is left without its class";
    EXPECT_GE(refreshes.count, 1) << "the save is merged and announced";
    EXPECT_EQ(harness.root->presentedViewController(), nullptr) << "the editor closed";
    editor.reset();
    harness.device.environment.runUntilIdle();
    EXPECT_EQ(harness.pendingEditing, 0);
}

TEST(CourseEditor, EveryDayWithAdvancedOptionsStoresSevenClassesWithTheDates)
{
    EditorHarness harness;
    auto editor = harness.open();
    editor->nameTextField()->typeText("Gym");
    editor->nameTextField()->pressReturn();
    auto picker = editor->pickerView();
    // Every day (row 0), 22:00 (row 192), 480 minutes (row 90): the end is 06:00 of the next day.
    picker->selectRow(0, 0, false);
    editor->didSelectRow(*picker, 0, 0);
    picker->selectRow(192, 1, false);
    editor->didSelectRow(*picker, 192, 1);
    picker->selectRow(90, 2, false);
    editor->didSelectRow(*picker, 90, 2);
    ASSERT_TRUE(test::tap("More options"));
    harness.device.environment.advance(1);
    ASSERT_TRUE(editor->isAdvanced());
    // The repeat row is selected: every week (row 0) needs no start date, but one is picked anyway.
    editor->didSelectRow(*editor->pickerView(), 0, 0);
    ASSERT_TRUE(test::tap("First day"));
    harness.device.environment.advance(1);
    ASSERT_TRUE(test::tap("Last day"));
    harness.device.environment.advance(1);
    editor->noteTextField()->becomeFirstResponder();
    editor->noteTextField()->typeText("Hall B");
    editor->noteTextField()->pressReturn(); // saves
    harness.device.environment.advance(1);

    // The start date is today without time (Wednesday 2026-03-11 in Shanghai), the end tomorrow.
    auto today = ns::Calendar::current().startOfDayForDate(ns::Date(apptest::kWednesdayMorning));
    auto dates = test::python("from datetime import datetime\n"
                              "from zoneinfo import ZoneInfo\n"
                              "ref = datetime(2001, 1, 1, tzinfo=ZoneInfo('UTC'))\n"
                              "z = ZoneInfo('Asia/Shanghai')\n"
                              "a = (datetime(2026, 3, 11, tzinfo=z) - ref).total_seconds()\n"
                              "b = (datetime(2026, 3, 12, tzinfo=z) - ref).total_seconds()\n"
                              "print('%d %d' % (a, b))\n");
    EXPECT_EQ(dates,
        std::to_string(int64_t(today.timeIntervalSinceReferenceDate())) + " "
            + std::to_string(int64_t(today.timeIntervalSinceReferenceDate()) + 86400) + "\n");
    std::istringstream split(dates);
    std::string start, stop;
    split >> start >> stop;
    EXPECT_EQ(harness.courses(), "Gym|Hall B\n");
    EXPECT_EQ(harness.classes(),
        expectedClasses(R"({"zone": "Asia/Shanghai", "days": [0,1,2,3,4,5,6], "begin": 960, "end": 1440, "start": ")"
            + start + R"(", "stop": ")" + stop + R"(", "repeat": "0"})"));
}

// The top of what a shown picker draws, in window coordinates: its own frame and the pictures
// that dress it (the wheels' backing reaches above their frame).
double drawnTopOfPicker(const ui::View& picker)
{
    double top = picker.convertRect(picker.bounds(), nullptr).minY();
    for (const auto& sub : picker.subviews())
        top = std::min(top, sub->convertRect(sub->bounds(), nullptr).minY());
    for (const auto& sibling : picker.superview()->subviews())
        if (sibling.get() != &picker && !sibling->isHidden() && std::dynamic_pointer_cast<ui::ImageView>(sibling))
            top = std::min(top, sibling->convertRect(sibling->bounds(), nullptr).minY());
    return top;
}

// Whichever picker comes up, the rows above it stay whole: the table's visible area ends where the
// picker's picture begins, so the last row ("More options") is not half under the wheels.
TEST(CourseEditor, TheTableEndsAboveThePickersPicture)
{
    EditorHarness harness;
    auto editor = harness.open();
    editor->nameTextField()->typeText("Gym");
    editor->nameTextField()->pressReturn();
    harness.device.environment.advance(1);
    auto tableBottom = [&] {
        auto& table = *editor->tableView();
        return table.convertRect(table.bounds(), nullptr).maxY();
    };
    ASSERT_FALSE(editor->pickerView()->isHidden());
    EXPECT_LE(tableBottom(), drawnTopOfPicker(*editor->pickerView())) << "wheels";

    ASSERT_TRUE(test::tap("More options"));
    harness.device.environment.advance(1);
    ASSERT_TRUE(test::tap("First day"));
    harness.device.environment.advance(1);
    ASSERT_FALSE(editor->datePicker()->isHidden());
    EXPECT_LE(tableBottom(), drawnTopOfPicker(*editor->datePicker())) << "date picker";
}

TEST(CourseEditor, ChecksRunInOrderAndMoveTheFocus)
{
    EditorHarness harness;
    auto editor = harness.open();
    auto hash = test::readFile(harness.device.storePath());
    auto expectError = [&](const char* key) {
        auto result = editor->validateValues();
        return describe(result) == std::string("Veltrane Domain 300 ") + ns::localizedString(key);
    };

    editor->nameTextField()->resignFirstResponder();
    EXPECT_TRUE(expectError("CourseEditErrorBlankTitle"));
    EXPECT_TRUE(editor->nameTextField()->isFirstResponder());

    editor->nameTextField()->typeText("Physics");
    editor->nameTextField()->resignFirstResponder();
    EXPECT_TRUE(expectError("CourseEditErrorBlankClass"));
    EXPECT_EQ(editor->classes().size(), 1u) << "a class is added for the user";
    EXPECT_EQ(editor->tableView()->indexPathForSelectedRow(), (ui::IndexPath { 0, 1 }));
    EXPECT_FALSE(editor->pickerView()->isHidden());

    ASSERT_TRUE(test::tap("More options"));
    ASSERT_TRUE(editor->isAdvanced());
    EXPECT_EQ(editor->repeats(), 1);
    EXPECT_TRUE(expectError("CourseEditErrorBlankStartDate"));
    EXPECT_EQ(editor->tableView()->indexPathForSelectedRow(), (ui::IndexPath { 1, 1 }));
    ASSERT_TRUE(editor->startDate()) << "selecting the start row fills in today";
    EXPECT_FALSE(editor->datePicker()->isHidden());

    // An end before the start, then the options off: the stale range still blocks the save, and the
    // rows that show it come back before the start row is selected.
    bringIntoSight(harness, *editor, { 1, 2 });
    ASSERT_TRUE(test::tap("Last day"));
    editor->datePicker()->setDate(editor->startDate()->addingTimeInterval(-3 * 86400));
    editor->datePickerValueChanged();
    bringIntoSight(harness, *editor, { 0, int(editor->classes().size()) + 4 });
    ASSERT_TRUE(test::tap("More options"));
    ASSERT_FALSE(editor->isAdvanced());
    EXPECT_EQ(editor->tableView()->numberOfRows(1), 0);
    EXPECT_TRUE(expectError("CourseEditErrorIncorrectStartDate"));
    EXPECT_TRUE(editor->isAdvanced());
    EXPECT_EQ(editor->tableView()->numberOfRows(1), 3);
    EXPECT_EQ(editor->tableView()->indexPathForSelectedRow(), (ui::IndexPath { 1, 1 }));

    // Save shows the same message as an alert and writes nothing.
    editor->saveChanges();
    auto alert = ui::AlertView::topAlert();
    ASSERT_TRUE(alert && alert->isVisible());
    EXPECT_EQ(alert->title(), ns::localizedString("CourseEditErrorAlertTitle"));
    EXPECT_EQ(alert->message(), ns::localizedString("CourseEditErrorIncorrectStartDate"));
    alert->press(0);
    harness.device.environment.advance(1);
    EXPECT_EQ(test::readFile(harness.device.storePath()), hash);
    EXPECT_EQ(harness.root->presentedViewController() != nullptr, true);
}

TEST(CourseEditor, WheelRowsMapToTimesAsPythonComputesThem)
{
    EditorHarness harness;
    auto editor = harness.open();
    editor->nameTextField()->pressReturn(); // adds a class and selects it
    auto picker = editor->pickerView();
    std::string titles;
    for (int row : { 0, 1, 24, 191, 192 })
        titles += editor->titleForRow(*picker, row, 1).value_or("?") + " ";
    EXPECT_EQ(titles + "\n",
        test::python("from datetime import datetime, timedelta\n"
                     "base = datetime(2001, 1, 1, 6)\n"
                     "print(''.join((base + timedelta(seconds=300 * r)).strftime('%H:%M') + ' ' "
                     "for r in (0, 1, 24, 191, 192)))\n"));
    EXPECT_EQ(picker->numberOfRowsInComponent(1), 193u);
    EXPECT_EQ(picker->numberOfRowsInComponent(2), 91u);
    EXPECT_EQ(editor->titleForRow(*picker, 90, 2), ns::format(ns::localizedString("CourseEditPickerDuration"), 480.0));

    // A class stored at 05:00 for 600 minutes (an import) shows at the wheels' ends, and keeps its
    // times until the user picks.
    auto time = editor->classes().front()->time();
    auto base = CourseEditViewController::baseTime();
    time->setBeginAt(base.addingTimeInterval(-3600));
    time->setEndAt(base.addingTimeInterval(-3600 + 600 * 60));
    ASSERT_TRUE(test::tap("Add a class")); // a copy of the odd class
    harness.device.environment.advance(1);
    ASSERT_TRUE(tapView(*editor->tableView()->cellForRow({ 0, 1 })));
    harness.device.environment.advance(1);
    EXPECT_EQ(picker->selectedRowInComponent(1), 0);
    EXPECT_EQ(picker->selectedRowInComponent(2), 90);
    EXPECT_EQ(time->beginAt(), base.addingTimeInterval(-3600));
    auto rows = CourseEditViewController::pickerRowsForTime(3, base.addingTimeInterval(86400 * 3), base);
    EXPECT_EQ(rows, (std::array<int, 3> { 5, 192, 0 }));
}

// On the phone and the pad each class row shows the red delete control and the add row the green
// insert control. A class goes through the row's "Delete" button; the row above is selected then,
// and with no class left the name is edited again.
TEST(CourseEditor, ClassRowsAreDeletedAndAddedByTheirControls)
{
    for (auto idiom : { dev::UserInterfaceIdiom::Phone, dev::UserInterfaceIdiom::Pad }) {
        SCOPED_TRACE(idiom == dev::UserInterfaceIdiom::Pad ? "pad" : "phone");
        EditorHarness harness(apptest::kWednesdayMorning, idiom);
        auto editor = harness.open();
        editor->nameTextField()->typeText("Calculus");
        editor->nameTextField()->pressReturn();
        harness.device.environment.advance(1);
        ASSERT_EQ(editor->classes().size(), 1u);
        EXPECT_FALSE(editingControlOf(*editor, { 0, 0 }, "Delete")) << "the name row shows no control";

        ASSERT_TRUE(test::tap("Insert Add a class"));
        harness.device.environment.advance(1);
        ASSERT_EQ(editor->classes().size(), 2u) << "a copy of the last class";
        EXPECT_EQ(editor->tableView()->indexPathForSelectedRow(), (ui::IndexPath { 0, 2 }));

        // The control lies left of the class's text, the button right of it.
        auto control = editingControlOf(*editor, { 0, 2 }, "Delete");
        ASSERT_TRUE(control);
        auto cell = editor->tableView()->cellForRow({ 0, 2 });
        std::shared_ptr<ui::TextField> text;
        for (auto& subview : cell->subviews()) {
            if (auto field = std::dynamic_pointer_cast<ui::TextField>(subview))
                text = field;
        }
        ASSERT_TRUE(text);
        ASSERT_TRUE(tapView(*control));
        harness.device.environment.advance(1);
        for (auto& view : cell->subviews()) {
            if (view->accessibilityLabel().starts_with("Delete")) {
                SCOPED_TRACE(view->accessibilityLabel());
                EXPECT_TRUE(cell->bounds().intersection(view->frame()) == view->frame());
                EXPECT_FALSE(view->frame().intersects(text->frame())) << "the class's text stays clear";
            }
        }
        ASSERT_TRUE(test::tap("Delete"));
        harness.device.environment.advance(1);
        ASSERT_EQ(editor->classes().size(), 1u);
        EXPECT_EQ(editor->tableView()->indexPathForSelectedRow(), (ui::IndexPath { 0, 1 }));

        ASSERT_TRUE(test::tap("Delete " + rowText(*editor, { 0, 1 })));
        ASSERT_TRUE(test::tap("Delete"));
        harness.device.environment.advance(1);
        EXPECT_TRUE(editor->classes().empty());
        EXPECT_TRUE(editor->nameTextField()->isFirstResponder());
        EXPECT_EQ(harness.classes(), "") << "nothing reaches the store before the save";
    }
}

TEST(CourseEditor, DiscardLeavesTheStoreAndTheEditorCount)
{
    EditorHarness harness;
    auto hash = test::readFile(harness.device.storePath());
    {
        auto editor = harness.open();
        EXPECT_EQ(harness.pendingEditing, 1);
        editor->nameTextField()->typeText("Draft");
        editor->addClass();
        editor->discardChanges();
        harness.device.environment.advance(1);
        EXPECT_EQ(harness.root->presentedViewController(), nullptr);
    }
    harness.device.environment.runUntilIdle();
    EXPECT_EQ(harness.pendingEditing, 0);
    EXPECT_EQ(test::readFile(harness.device.storePath()), hash);
    EXPECT_EQ(harness.courses(), "");
}

TEST(CourseEditor, AFailedSaveKeepsTheEditorOpenWithEverything)
{
    EditorHarness harness;
    auto editor = harness.open();
    editor->nameTextField()->typeText("Chemistry");
    editor->nameTextField()->pressReturn();
    // A value the store refuses makes the save fail.
    editor->course()->setValue("color", ns::Value("not a number"));
    editor->saveChanges();
    harness.device.environment.advance(1);
    auto alert = ui::AlertView::topAlert();
    ASSERT_TRUE(alert && alert->isVisible());
    EXPECT_EQ(alert->title(), ns::localizedString("CourseEditErrorAlertTitle"));
    EXPECT_NE(harness.root->presentedViewController(), nullptr) << "the editor stays open";
    EXPECT_EQ(editor->name(), "Chemistry");
    EXPECT_EQ(editor->classes().size(), 5u) << "the expanded classes stay in the form";
    EXPECT_EQ(harness.courses(), "");
    alert->press(0);

    editor->course()->setColor(0);
    editor->saveChanges();
    harness.device.environment.advance(1);
    EXPECT_EQ(harness.courses(), "Chemistry|-\n");
    EXPECT_EQ(harness.device.sql("SELECT count(*) FROM CourseClass"), "5\n");
    EXPECT_EQ(harness.root->presentedViewController(), nullptr);
}

} // namespace

namespace {

// The text field of the editor's row, if the row is on the screen.
std::shared_ptr<ui::TextField> fieldOfRow(CourseEditViewController& editor, ui::IndexPath path)
{
    auto cell = editor.tableView()->cellForRow(path);
    for (auto& subview : cell ? cell->subviews() : std::vector<std::shared_ptr<ui::View>> {}) {
        if (auto field = std::dynamic_pointer_cast<ui::TextField>(subview))
            return field;
    }
    return nullptr;
}

} // namespace

// A first or last day once picked is unset by the clear button its row always shows: a finger on
// it empties that date only, and the repeat row is selected. Phone and pad.
TEST(CourseEditor, TheClearButtonOfADateRowUnsetsThatDate)
{
    for (auto idiom : { dev::UserInterfaceIdiom::Phone, dev::UserInterfaceIdiom::Pad }) {
        SCOPED_TRACE(idiom == dev::UserInterfaceIdiom::Pad ? "pad" : "phone");
        EditorHarness harness(apptest::kWednesdayMorning, idiom);
        auto editor = harness.open();
        editor->nameTextField()->typeText("Calculus");
        editor->nameTextField()->pressReturn();
        bringIntoSight(harness, *editor, { 0, int(editor->classes().size()) + 4 });
        ASSERT_TRUE(test::tap("More options"));
        harness.device.environment.advance(1);
        for (ui::IndexPath row : { ui::IndexPath { 1, 1 }, ui::IndexPath { 1, 2 } }) {
            bringIntoSight(harness, *editor, row);
            ASSERT_TRUE(tapRowShowing(*editor, row));
            harness.device.environment.advance(1);
        }
        ASSERT_TRUE(editor->startDate());
        ASSERT_TRUE(editor->endDate());
        auto endText = fieldOfRow(*editor, { 1, 2 })->text();

        bringIntoSight(harness, *editor, { 1, 1 });
        auto field = fieldOfRow(*editor, { 1, 1 });
        ASSERT_TRUE(field);
        ASSERT_TRUE(field->isClearButtonShown()) << "a picked date shows its clear button";
        ASSERT_FALSE(field->isEditing());
        auto button = field->convertRect(field->clearButtonRect(), nullptr);
        ASSERT_TRUE(test::tapPoint(button.midX(), button.midY()));
        harness.device.environment.advance(1);

        EXPECT_FALSE(editor->startDate()) << "the first day is unset";
        EXPECT_TRUE(editor->endDate()) << "the last day stays";
        EXPECT_EQ(rowText(*editor, { 1, 1 }), ns::localizedString("CourseEditCellStartDatePlaceholder"));
        EXPECT_EQ(rowText(*editor, { 1, 2 }), endText);
        EXPECT_EQ(editor->tableView()->indexPathForSelectedRow(), (ui::IndexPath { 1, 0 }));
    }
}

// The name field shows its clear button while it edits; a finger on it empties the name.
TEST(CourseEditor, TheNameFieldsClearButtonEmptiesItWhileEditing)
{
    EditorHarness harness;
    auto editor = harness.open();
    auto field = editor->nameTextField();
    if (!field->isEditing()) {
        ASSERT_TRUE(tapRowShowing(*editor, { 0, 0 }));
    }
    ASSERT_TRUE(field->isEditing());
    field->typeText("Calculus");
    auto button = field->convertRect(field->clearButtonRect(), nullptr);
    ASSERT_FALSE(button.isEmpty());
    ASSERT_TRUE(test::tapPoint(button.midX(), button.midY()));
    EXPECT_EQ(field->text(), "");
    EXPECT_TRUE(field->isEditing());
    field->resignFirstResponder();
    EXPECT_TRUE(field->clearButtonRect().isEmpty()) << "not while it rests";
}

// On the pad the editor's sheet keeps the keyboard up after its editing ends; the keyboard goes
// with the sheet, so a case that ends with the sheet still up leaves no keyboard over the next one.
TEST(PadSheets, AnEditorThatHeldTheKeyboardLeavesItDownWhenItsCaseEnds)
{
    {
        EditorHarness harness(apptest::kWednesdayMorning, dev::UserInterfaceIdiom::Pad);
        auto editor = harness.open();
        ASSERT_TRUE(editor->nameTextField()->isFirstResponder());
        editor->nameTextField()->resignFirstResponder();
        harness.device.environment.advance(1);
        ASSERT_TRUE(ui::Keyboard::isVisible()) << "the sheet holds the keyboard";
    }
    EXPECT_FALSE(ui::Keyboard::isVisible());
    // The next sheet rises above the keyboard its name field brings up.
    EditorHarness harness(apptest::kWednesdayMorning, dev::UserInterfaceIdiom::Pad);
    auto editor = harness.open();
    ASSERT_TRUE(ui::Keyboard::isVisible());
    auto sheet = editor->navigationController()->view()->convertRect(
        editor->navigationController()->view()->bounds(), nullptr);
    EXPECT_LE(sheet.maxY(), ui::Keyboard::frameInWindow(*harness.window).minY());
}

// On the pad the course editor's and the timetable list's sheets are cards with rounded corners:
// what lies behind a sheet shows in its corners, where the sheet's own colour shows a little
// further in.
TEST(PadSheets, TheCourseEditorAndTheTimetableListHaveRoundedCorners)
{
    struct Case {
        const char* name;
        void (*open)(EditorHarness&);
    };
    const Case cases[] = {
        { "course editor", [](EditorHarness& harness) { harness.open(); } },
        { "timetable list",
            [](EditorHarness& harness) {
                VeltranesViewController::presentFrom(*harness.root);
                harness.device.environment.advance(1);
            } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EditorHarness harness(apptest::kWednesdayMorning, dev::UserInterfaceIdiom::Pad);
        c.open(harness);
        auto* navigation = dynamic_cast<ui::NavigationController*>(harness.root->presentedViewController().get());
        ASSERT_TRUE(navigation);
        auto sheet = navigation->view()->convertRect(navigation->view()->bounds(), nullptr);
        auto picture = ui::Window::screenSnapshot(1);
        ASSERT_TRUE(picture);
        auto pixel = [&](double x, double y) { return picture->pixelAt(uint32_t(x), uint32_t(y)); };
        for (double y : { sheet.minY(), sheet.maxY() - 1 }) {
            SCOPED_TRACE(y);
            EXPECT_EQ(pixel(sheet.minX() + 20, y), pixel(sheet.minX() + 40, y)) << "the sheet's own edge";
            EXPECT_NE(pixel(sheet.minX(), y), pixel(sheet.minX() + 20, y)) << "the left corner is cut";
            EXPECT_NE(pixel(sheet.maxX() - 1, y), pixel(sheet.maxX() - 20, y)) << "the right corner is cut";
        }
    }
}
