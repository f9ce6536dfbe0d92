// Rows that scrolled away and came back are reused cells: each reusable cell type of the timetable
// screens, met again that way, acts exactly as a new one under a finger.

#include "CourseEditorHarness.h"
#include "TableFingers.h"

#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/Veltrane.h"
#include "ns/UserDefaults.h"
#include "screens/timetable/VeltranesViewController.h"
#include "screens/widgets/PMSwitch.h"
#include "ui/Control.h"
#include "ui/Label.h"

#include <gtest/gtest.h>

namespace {

// The list of timetables, long enough to scroll: a reused row chooses its own timetable, and only
// the chosen row carries the mark of the current one.
void timetableListRow()
{
    apptest::Device device;
    dev::Device::setCurrentForTesting(dev::Device::defaults(dev::UserInterfaceIdiom::Phone));
    for (int i = 1; i <= 20; ++i) {
        DataHandler::addVeltraneWithName("Term " + std::to_string(i));
        device.environment.advance(60);
    }
    auto window = ui::Window::create();
    auto under = ui::ViewController::create<ui::ViewController>();
    ui::ViewController::setRootViewController(window, under);
    window->makeKeyAndVisible();
    VeltranesViewController::presentFrom(*under);
    device.environment.advance(1);
    auto* navigation = dynamic_cast<ui::NavigationController*>(under->presentedViewController().get());
    ASSERT_TRUE(navigation);
    auto list = std::dynamic_pointer_cast<VeltranesViewController>(navigation->topViewController());
    ASSERT_TRUE(list);
    auto& table = *list->tableView();
    ASSERT_TRUE(test::dragRowIntoSight(window, device.environment, table, { 0, table.numberOfRows(0) - 1 }));
    ASSERT_TRUE(test::dragRowIntoSight(window, device.environment, table, { 0, 0 }));

    auto chosen = list->tables()[1];
    ASSERT_TRUE(test::tap(chosen->tableName()));
    device.environment.runUntilIdle();
    ns::UserDefaults::standardUserDefaults().synchronize();
    auto preferences = device.root / "Applications/com.quorvel.veltrane/Library/Preferences/com.quorvel.veltrane.plist";
    EXPECT_EQ(test::python("import plistlib, sys\n"
                           "print(plistlib.load(open(sys.argv[1], 'rb'))['VeltraneCurrentVeltraneIDKey'])\n",
                  { preferences.string() }),
        chosen->tableID() + "\n");
    std::vector<std::string> marked;
    for (auto& cell : table.visibleCells()) {
        if (cell->accessoryView() && !std::dynamic_pointer_cast<ui::Control>(cell->accessoryView()))
            marked.push_back(cell->textLabel()->text());
    }
    EXPECT_EQ(marked, std::vector<std::string> { chosen->tableName() }) << "the rows that show the current mark";
}

// The editor's form scrolled to its end (the colour row) and back to its top: the rows met next
// are reused cells.
std::shared_ptr<CourseEditViewController> openScrolledAwayAndBack(EditorHarness& harness)
{
    // A class on every day makes the form long enough to scroll.
    auto editor = harness.open(storeCourse(harness, "course-physics", "Physics", { 0, 1, 2, 3, 4, 5, 6 }));
    bringIntoSight(harness, *editor, { 2, 0 });
    bringIntoSight(harness, *editor, { 0, 0 });
    return editor;
}

void saveAndClose(EditorHarness& harness)
{
    ASSERT_TRUE(test::tap("Save"));
    harness.device.environment.advance(1);
    EXPECT_EQ(harness.root->presentedViewController(), nullptr) << "the editor closed";
}

// The course editor's note row: what is typed into it is stored once, and the name is kept.
void courseEditorNoteRow()
{
    EditorHarness harness;
    auto editor = openScrolledAwayAndBack(harness);
    ui::IndexPath note { 0, int(editor->classes().size()) + 3 };
    bringIntoSight(harness, *editor, note);
    ASSERT_TRUE(tapRowShowing(*editor, note));
    auto* field = ui::TextField::firstResponder();
    ASSERT_TRUE(field) << "the note row took the keyboard";
    EXPECT_TRUE(field->text().empty());
    ASSERT_TRUE(field->typeText("Hall B"));
    saveAndClose(harness);
    EXPECT_EQ(harness.courses(), "Physics|Hall B\n");
}

// The course editor's alert row: its switch, turned by a finger, turns the course's alert on.
void courseEditorAlertSwitchRow()
{
    EditorHarness harness;
    auto editor = openScrolledAwayAndBack(harness);
    ui::IndexPath alert { 0, int(editor->classes().size()) + 2 };
    bringIntoSight(harness, *editor, alert);
    auto cell = editor->tableView()->cellForRow(alert);
    ASSERT_TRUE(cell);
    ASSERT_EQ(cell->accessoryView(), editor->alertSwitch()) << "the row shows the alert switch";
    ASSERT_TRUE(tapView(*editor->alertSwitch()));
    harness.device.environment.advance(1);
    saveAndClose(harness);
    EXPECT_EQ(harness.device.sql("SELECT shouldAlert FROM Course WHERE courseID = 'course-physics'"), "1\n");
}

struct RowCase {
    const char* name;
    void (*run)();
};

void PrintTo(const RowCase& c, std::ostream* out) { *out << c.name; }

class ReusedRow : public ::testing::TestWithParam<RowCase> { };

TEST_P(ReusedRow, ActsAsANewOne) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(TimetableScreens, ReusedRow,
    ::testing::Values(RowCase { "TimetableListRow", timetableListRow },
        RowCase { "CourseEditorNoteRow", courseEditorNoteRow },
        RowCase { "CourseEditorAlertSwitchRow", courseEditorAlertSwitchRow }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
