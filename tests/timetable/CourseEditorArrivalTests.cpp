#include "CourseEditorHarness.h"

#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "model/Veltrane.h"
#include "ui/AlertView.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// The timetable a course lands in, as sqlite3 reads the store: "name|timetable" lines.
std::string timetablesOfCourses(EditorHarness& harness, const std::string& where)
{
    return harness.device.sql("SELECT c.name, ifnull(v.tableName, '(default)') FROM Course c LEFT JOIN Veltrane v ON "
                              "v._pk = c.veltrane WHERE "
        + where + " ORDER BY c.name");
}

// A timetable arrives by mail while the editor is open, and the person adds it: it becomes the
// current timetable. What the editor then saves stays in the timetable it was opened for.
TEST(CourseEditorArrival, WhatTheEditorSavesStaysInTheTimetableItWasOpenedFor)
{
    struct Case {
        const char* name;
        bool existing; // an existing course is edited; else a new one is added
    };
    const Case cases[] = { { "an edited course", true }, { "a new course", false } };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EditorHarness harness;
        auto own = DataHandler::addVeltraneWithName("Own");
        DataHandler::setCurrentTable(own);
        auto course = c.existing ? storeCourse(harness, "course-geometry", "Geometry", { 2 }, own) : nullptr;
        auto editor = harness.open(course);
        if (!c.existing) {
            ASSERT_TRUE(editor->nameTextField()->isFirstResponder());
            editor->nameTextField()->typeText("Geometry");
            ASSERT_TRUE(test::tap("Add a class"));
            harness.device.environment.advance(1);
        }

        auto file = harness.device.root / "Received.ivlbak";
        std::filesystem::copy_file(test::sourceDir() / "samples/spring-term.ivlbak", file);
        harness.device.delegate->handleOpenURL("file://" + file.string());
        ASSERT_TRUE(harness.device.environment.runUntil([] { return !ui::AlertView::visibleAlerts().empty(); }));
        // Pressed by its title, as the runner's "press Add" does.
        auto alert = ui::AlertView::topAlert();
        ASSERT_TRUE(alert);
        ASSERT_EQ(alert->numberOfButtons(), 2);
        ASSERT_EQ(alert->buttonTitleAtIndex(1), "Add");
        alert->press(1);
        ASSERT_TRUE(harness.device.environment.runUntil(
            [&] { return harness.device.sql("SELECT count(*) FROM Veltrane") == "2\n"; }));
        harness.device.environment.advance(2);
        auto current = DataHandler::currentTable();
        ASSERT_TRUE(current);
        ASSERT_NE(current->tableName(), "Own") << "the received timetable is the current one";

        ASSERT_TRUE(test::tap("Save"));
        harness.device.environment.advance(1);
        EXPECT_EQ(harness.root->presentedViewController(), nullptr) << "the editor closed";
        EXPECT_EQ(timetablesOfCourses(harness, "c.name = 'Geometry'"), "Geometry|Own\n");
        EXPECT_EQ(timetablesOfCourses(harness, "v.tableName = 'Own'"), "Geometry|Own\n")
            << "nothing else moved into the timetable";
    }
}

} // namespace
