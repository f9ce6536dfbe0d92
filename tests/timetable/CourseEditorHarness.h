#pragma once

// The course editor as a person meets it: presented from a phone's or a pad's screen over the
// application's store, driven by touches.

#include "AppTestSupport.h"
#include "TableFingers.h"

#include "dev/Device.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/EditorHost.h"
#include "model/Veltrane.h"
#include "screens/timetable/CourseEditViewController.h"
#include "support/ScreenTaps.h"
#include "ui/TextField.h"
#include "ui/Touch.h"
#include "ui/Window.h"

#include <initializer_list>

#include <gtest/gtest.h>

namespace {

constexpr const char* kEditorZone = "Asia/Shanghai";

// The store's classes as "weekday|begin|end|start|end date|repeat" lines, ordered, straight from
// the file: sqlite3 is the oracle, not the store code.
constexpr const char* kClassesQuery
    = "SELECT t.dayOfWeek, t.beginAt, t.endAt, ifnull(c.startDate,'-'), ifnull(c.endDate,'-'), "
      "ifnull(c.weeklyRepeat,'-') FROM CourseClass c JOIN ClassTime t ON t._pk = c.time "
      "ORDER BY t.dayOfWeek, t.beginAt";

// A phone with the application's store, a window and a screen to present the editor from.
struct EditorHarness {
    explicit EditorHarness(
        double now = apptest::kWednesdayMorning, dev::UserInterfaceIdiom idiom = dev::UserInterfaceIdiom::Phone)
        : device(now)
    {
        dev::Device::setCurrentForTesting(dev::Device::defaults(idiom));
        // Count open editors as the iCloud store manager does, and merge as the application does.
        auto weak = std::weak_ptr<VLAppDelegate>(device.delegate);
        EditorHost::install({
            .registerContext = [weak](auto& context) { weak.lock()->registerNotificationWithContext(context); },
            .deregisterContext =
                [weak](auto& context) {
                    if (auto strong = weak.lock())
                        strong->deregisterNotificationWithContext(context);
                },
            .addPendingEditing = [this](int delta) { pendingEditing += delta; },
        });
        window = ui::Window::create();
        root = ui::ViewController::create<ui::ViewController>();
        ui::ViewController::setRootViewController(window, root);
        window->makeKeyAndVisible();
    }

    // What the case left presented is dismissed as a person would, so that what it holds of the
    // process (a keyboard a pad's sheet keeps up) goes with it and not with the next case's screen.
    ~EditorHarness()
    {
        if (root && root->presentedViewController()) {
            root->dismissViewController(false);
            ns::TestEnvironment::runUntilIdle();
        }
    }
    EditorHarness(const EditorHarness&) = delete;
    EditorHarness& operator=(const EditorHarness&) = delete;

    std::shared_ptr<CourseEditViewController> open(std::shared_ptr<Course> course = nullptr)
    {
        auto editor = ui::ViewController::create<CourseEditViewController>(
            course, device.delegate->managedObjectContext()->persistentStoreCoordinator());
        presentInFormSheet(*root, editor);
        device.environment.advance(1);
        return editor;
    }

    std::string classes() const { return device.sql(kClassesQuery); }
    std::string courses() const { return device.sql("SELECT name, ifnull(note,'-') FROM Course ORDER BY name"); }

    test::RegionGuard region { kEditorZone };
    apptest::Device device;
    int pendingEditing { 0 };
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<ui::ViewController> root;
};

// A course stored through the main context, with a class from 08:00 to 08:45 on each of `days`, in
// `timetable` (the default timetable when null).
inline std::shared_ptr<Course> storeCourse(EditorHarness& harness, const std::string& courseID, const std::string& name,
    std::initializer_list<int> days, const std::shared_ptr<Veltrane>& timetable = nullptr)
{
    auto context = harness.device.delegate->managedObjectContext();
    auto course = context->insertNew<Course>("Course");
    course->setCourseID(courseID);
    course->setName(name);
    course->setVeltrane(timetable);
    auto base = CourseEditViewController::baseTime();
    for (int day : days) {
        auto time = DataHandler::newClassTimeOnDayOfWeek(
            day, base.addingTimeInterval(7200), base.addingTimeInterval(9900), context);
        DataHandler::newClassWithClassTime(time, std::nullopt, context)->setCourse(course);
    }
    harness.device.delegate->saveContext();
    return course;
}

// The text a row of the editor shows: its field's text, or the placeholder of an empty field.
inline std::string rowText(CourseEditViewController& editor, ui::IndexPath path)
{
    auto cell = editor.tableView()->cellForRow(path);
    for (auto& subview : cell ? cell->subviews() : std::vector<std::shared_ptr<ui::View>> {}) {
        if (auto field = std::dynamic_pointer_cast<ui::TextField>(subview))
            return field->text().empty() ? field->placeholder() : field->text();
    }
    return {};
}

// Taps the row of the editor's table by the text it shows, as a finger does.
inline ::testing::AssertionResult tapRowShowing(CourseEditViewController& editor, ui::IndexPath path)
{
    auto text = rowText(editor, path);
    if (text.empty())
        return ::testing::AssertionFailure() << "row " << path.row << " of section " << path.section << " is not shown";
    return test::tap(text);
}

// Drags the editor's table with a finger, a little at a time, until the row lies wholly in sight.
inline void bringIntoSight(EditorHarness& harness, CourseEditViewController& editor, ui::IndexPath path)
{
    if (auto shown = test::dragRowIntoSight(harness.window, harness.device.environment, *editor.tableView(), path);
        !shown)
        ADD_FAILURE() << shown.message();
}

// A finger on the middle of the view, wherever it lies on the screen.
inline ::testing::AssertionResult tapView(const ui::View& view)
{
    auto frame = view.convertRect(view.bounds(), nullptr);
    return test::tapPoint(frame.midX(), frame.midY());
}

} // namespace
