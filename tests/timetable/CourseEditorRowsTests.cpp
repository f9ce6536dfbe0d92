#include "CourseEditorHarness.h"

#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/Veltrane.h"
#include "screens/timetable/ColorPickerTableViewCell.h"
#include "ui/Button.h"
#include "ui/ImageView.h"
#include "ui/ScrollView.h"
#include "ui/Touch.h"

#include <gtest/gtest.h>

namespace {

// The palette entry the course is stored with, and the one a finger chooses in the editor.
constexpr size_t kStoredScheme = 2;
constexpr size_t kChosenScheme = 3;

// A stored course "Algebra" in the current timetable "Spring", with three classes (so that its
// colour row starts below the fold of a phone with the keyboard up) in the palette's third scheme.
std::shared_ptr<Course> storeAlgebra(EditorHarness& harness)
{
    auto spring = DataHandler::addVeltraneWithName("Spring");
    DataHandler::setCurrentTable(spring);
    auto course = storeCourse(harness, "course-algebra", "Algebra", { 1, 3, 5 }, spring);
    course->setColorInfo(DataHandler::colorInfo()[kStoredScheme]);
    harness.device.delegate->saveContext();
    return course;
}

std::shared_ptr<ColorPickerTableViewCell> colourRow(CourseEditViewController& editor)
{
    editor.tableView()->layoutIfNeeded();
    return std::dynamic_pointer_cast<ColorPickerTableViewCell>(editor.tableView()->cellForRow({ 2, 0 }));
}

// The scheme the store holds for the course, as sqlite3 reads the file.
std::string storedScheme(EditorHarness& harness)
{
    return harness.device.sql("SELECT ifnull(colorInfo, '(none)') FROM Course WHERE courseID = 'course-algebra'");
}

// How the colour row came to be a reused cell before the finger reaches it.
enum class Reuse {
    ScrolledAwayAndBack, // dragged out of the table and back in
    KeyboardLayout, // the table shrank for the keyboard as the name field took the focus
};

struct ReuseCase {
    const char* name;
    dev::UserInterfaceIdiom idiom;
    Reuse reuse;
};

void PrintTo(const ReuseCase& c, std::ostream* out) { *out << c.name; }

class ReusedColourRow : public ::testing::TestWithParam<ReuseCase> { };

// A colour row that served before shows the course's colour and stores the swatch a finger chooses,
// exactly as a new row does.
TEST_P(ReusedColourRow, ShowsTheCoursesColourAndStoresTheSwatchTapped)
{
    auto& c = GetParam();
    EditorHarness harness(apptest::kWednesdayMorning, c.idiom);
    auto course = storeAlgebra(harness);
    auto editor = harness.open(course);
    if (c.reuse == Reuse::ScrolledAwayAndBack) {
        bringIntoSight(harness, *editor, { 2, 0 });
        bringIntoSight(harness, *editor, { 0, 0 });
    }
    bringIntoSight(harness, *editor, { 2, 0 });
    auto row = colourRow(*editor);
    ASSERT_TRUE(row) << "the colour row is on screen";
    auto& palette = DataHandler::colorInfo();
    ASSERT_EQ(row->colorButtons().size(), palette.size() + 1) << "a random button and a swatch per scheme";
    EXPECT_TRUE(row->colorButtons()[kStoredScheme + 1]->frame().contains(row->selectedOverlay()->center()))
        << "the frame lies on the course's own swatch";

    ASSERT_TRUE(tapView(*row->colorButtons()[kChosenScheme + 1]));
    harness.device.environment.advance(1);
    ASSERT_TRUE(test::tap("Save"));
    harness.device.environment.advance(1);
    EXPECT_EQ(harness.root->presentedViewController(), nullptr) << "the editor closed";
    EXPECT_EQ(storedScheme(harness), palette[kChosenScheme] + "\n");
}

INSTANTIATE_TEST_SUITE_P(CourseEditor, ReusedColourRow,
    ::testing::Values(
        ReuseCase { "PhoneScrolledAwayAndBack", dev::UserInterfaceIdiom::Phone, Reuse::ScrolledAwayAndBack },
        ReuseCase { "PadAfterTheKeyboardLayout", dev::UserInterfaceIdiom::Pad, Reuse::KeyboardLayout },
        ReuseCase { "PadScrolledAwayAndBack", dev::UserInterfaceIdiom::Pad, Reuse::ScrolledAwayAndBack }),
    [](const auto& info) { return std::string(info.param.name); });

// A finger put down on a swatch: it moves by `move` in ten steps `interval` seconds apart, or
// rests `interval` seconds when it does not move, and lifts.
void fingerOnSwatch(EditorHarness& harness, const ui::View& swatch, cg::Point move, double interval)
{
    auto frame = swatch.convertRect(swatch.bounds(), nullptr);
    cg::Point start { frame.midX(), frame.midY() };
    auto touch = ui::TouchSequence::begin(harness.window, start);
    if (move == cg::Point {}) {
        harness.device.environment.advance(interval);
    } else {
        for (int step = 1; step <= 10; ++step) {
            harness.device.environment.advance(interval);
            touch->moveTo({ start.x + move.x * step / 10, start.y + move.y * step / 10 });
        }
    }
    touch->end();
    harness.device.environment.advance(1);
}

// A drag that starts on a swatch scrolls what it drags (the strip sideways, the form up and down)
// and chooses nothing; a finger that rests on the swatch before it lifts chooses it.
TEST(CourseEditorSwatches, ADragThatStartsOnASwatchChoosesNothing)
{
    struct Case {
        const char* name;
        cg::Point move;
        double interval;
        bool chosen;
    };
    const Case cases[] = {
        { "sideways along the strip", { -120, 0 }, 0.02, false },
        { "down the form", { 0, 120 }, 0.02, false },
        { "resting, then lifted", {}, 0.5, true },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EditorHarness harness;
        auto course = storeAlgebra(harness);
        auto editor = harness.open(course);
        bringIntoSight(harness, *editor, { 2, 0 });
        auto row = colourRow(*editor);
        ASSERT_TRUE(row);
        auto strip = row->scrollView()->contentOffset();
        auto form = editor->tableView()->contentOffset();
        auto swatch = row->colorButtons()[kChosenScheme + 1];
        auto frameBefore = row->selectedOverlay()->center();

        fingerOnSwatch(harness, *swatch, c.move, c.interval);
        EXPECT_EQ(row->selectedOverlay()->center() != frameBefore, c.chosen) << "the selection frame moved";
        if (c.move.x) {
            EXPECT_NE(row->scrollView()->contentOffset(), strip) << "the strip scrolled";
        }
        if (c.move.y) {
            EXPECT_NE(editor->tableView()->contentOffset(), form) << "the form scrolled";
        }

        ASSERT_TRUE(test::tap("Save"));
        harness.device.environment.advance(1);
        auto& palette = DataHandler::colorInfo();
        EXPECT_EQ(storedScheme(harness), palette[c.chosen ? kChosenScheme : kStoredScheme] + "\n");
    }
}

} // namespace
