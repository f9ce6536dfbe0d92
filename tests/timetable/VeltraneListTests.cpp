// The list of timetables: its order against the store, choosing, renaming and deleting.
#include "AppTestSupport.h"

#include "cg/Image.h"
#include "dev/Device.h"
#include "model/Course.h"
#include "model/DataHandler.h"
#include "model/Veltrane.h"
#include "ns/UserDefaults.h"
#include "screens/timetable/TableEditTableViewCell.h"
#include "screens/timetable/VeltranesViewController.h"
#include "ui/AlertView.h"
#include "ui/Label.h"
#include "ui/TextField.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

namespace {

struct TimetableList {
    TimetableList()
    {
        dev::Device::setCurrentForTesting(dev::Device::defaults(dev::UserInterfaceIdiom::Phone));
        // Two pairs made at different moments with equal display orders, and one placed first.
        for (auto* name : { "Alpha", "Beta", "Gamma", "Delta", "Epsilon" }) {
            tables.push_back(DataHandler::addVeltraneWithName(name));
            device.environment.advance(60);
        }
        DataHandler::editVeltrane(tables[3], "Delta", -1);
        DataHandler::editVeltrane(tables[0], "Alpha", 2);
        DataHandler::editVeltrane(tables[1], "Beta", 2);
        window = ui::Window::create();
        list = ui::ViewController::create<VeltranesViewController>();
        auto navigation = ui::ViewController::create<ui::NavigationController>(list);
        ui::ViewController::setRootViewController(window, navigation);
        window->makeKeyAndVisible();
        window->layoutIfNeeded();
    }

    std::string shownNames()
    {
        std::string out;
        for (auto& table : list->tables())
            out += table->tableName() + "\n";
        return out;
    }

    std::string storedPreference()
    {
        ns::UserDefaults::standardUserDefaults().synchronize();
        auto file = device.root / "Applications/com.quorvel.veltrane/Library/Preferences/com.quorvel.veltrane.plist";
        return test::python(R"PY(
import plistlib, sys, os
if not os.path.exists(sys.argv[1]):
    print("(no file)")
else:
    print(plistlib.load(open(sys.argv[1], "rb")).get("VeltraneCurrentVeltraneIDKey", "(absent)"))
)PY",
            { file.string() });
    }

    apptest::Device device;
    std::vector<std::shared_ptr<Veltrane>> tables;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<VeltranesViewController> list;
};

} // namespace

TEST(TimetableList, OrderFollowsDisplayOrderThenNewestFirst)
{
    TimetableList fixture;
    EXPECT_EQ(fixture.shownNames(),
        fixture.device.sql("SELECT tableName FROM Veltrane ORDER BY displayOrder, createdAt DESC"));
    auto& table = *fixture.list->tableView();
    ASSERT_EQ(table.numberOfRows(0), 6);
    auto first = std::dynamic_pointer_cast<TableEditTableViewCell>(fixture.list->cellForRow(table, { 0, 0 }));
    EXPECT_EQ(first->textLabel()->text(), "My Timetable");
}

TEST(TimetableList, ChoosingARowStoresItsIdentifier)
{
    TimetableList fixture;
    auto& table = *fixture.list->tableView();
    table.tapRow({ 0, 2 });
    fixture.device.environment.runUntilIdle();

    EXPECT_EQ(fixture.storedPreference(), fixture.list->tables()[1]->tableID() + "\n");
    // The current row carries the selection mark instead of an arrow that could be tapped.
    auto current = fixture.list->cellForRow(table, { 0, 2 });
    EXPECT_FALSE(std::dynamic_pointer_cast<ui::Control>(current->accessoryView()));
    auto other = fixture.list->cellForRow(table, { 0, 0 });
    auto arrow = std::dynamic_pointer_cast<ui::Control>(other->accessoryView());
    ASSERT_TRUE(arrow);
    // The default timetable has no identifier: choosing it removes the key.
    fixture.list->choose(0);
    EXPECT_EQ(fixture.storedPreference(), "(absent)\n");
}

TEST(TimetableList, AnEmptyRenameGivesTheDefaultNameAndKeepsTheOrder)
{
    TimetableList fixture;
    auto& table = *fixture.list->tableView();
    fixture.list->setEditing(true, false);
    // Row 0 cannot be renamed.
    EXPECT_FALSE(fixture.list->willSelectRow(table, { 0, 0 }));
    auto renamed = fixture.list->tables()[2];
    auto order = renamed->displayOrder();
    table.tapRow({ 0, 3 });
    auto cell = std::dynamic_pointer_cast<TableEditTableViewCell>(table.cellForRow({ 0, 3 }));
    ASSERT_TRUE(cell);
    ASSERT_TRUE(cell->textField()->isFirstResponder());
    while (!cell->textField()->text().empty())
        cell->textField()->deleteBackward();
    cell->textField()->pressReturn();
    fixture.device.environment.runUntilIdle();
    EXPECT_FALSE(table.indexPathForSelectedRow());
    EXPECT_EQ(
        fixture.device.sql("SELECT tableName, displayOrder FROM Veltrane WHERE tableID = '" + renamed->tableID() + "'"),
        "New timetable|" + std::to_string(order) + "\n");
}

TEST(TimetableList, DeletingAskTwiceOnlyForATimetableWithCourses)
{
    TimetableList fixture;
    auto context = fixture.device.delegate->managedObjectContext();
    auto withCourses = fixture.list->tables()[0];
    auto course = context->insertNew<Course>("Course");
    course->setCourseID("course-1");
    course->setName("Course");
    course->setVeltrane(withCourses);
    fixture.device.delegate->saveContext();
    auto& table = *fixture.list->tableView();
    auto count = [&] { return fixture.device.sql("SELECT COUNT(*) FROM Veltrane"); };

    // Without courses: gone at once, nothing asked.
    auto empty = fixture.list->tables()[1];
    fixture.list->commitEditingStyle(table, ui::TableViewCellEditingStyle::Delete, { 0, 2 });
    EXPECT_TRUE(ui::AlertView::visibleAlerts().empty());
    EXPECT_EQ(count(), "4\n");

    // With courses: a cancel at either question keeps it.
    for (int step : { 1, 2 }) {
        SCOPED_TRACE(step);
        fixture.list->commitEditingStyle(table, ui::TableViewCellEditingStyle::Delete, { 0, 1 });
        if (step == 2) {
            ASSERT_TRUE(ui::AlertView::pressButton(1));
        }
        ASSERT_TRUE(ui::AlertView::pressButton(0));
        EXPECT_FALSE(fixture.list->tableToDelete());
        EXPECT_EQ(count(), "4\n");
    }
    fixture.list->commitEditingStyle(table, ui::TableViewCellEditingStyle::Delete, { 0, 1 });
    ASSERT_EQ(ui::AlertView::topAlert()->title(), "Delete this timetable?");
    ASSERT_TRUE(ui::AlertView::pressButton(1));
    ASSERT_EQ(ui::AlertView::topAlert()->title(), "Really delete?");
    ASSERT_TRUE(ui::AlertView::pressButton(1));
    EXPECT_EQ(count(), "3\n");
    EXPECT_EQ(fixture.device.sql("SELECT COUNT(*) FROM Course"), "0\n");
    EXPECT_EQ(fixture.shownNames(),
        fixture.device.sql("SELECT tableName FROM Veltrane ORDER BY displayOrder, createdAt DESC"));
}

// Presented over another screen, the list's bar is drawn solid on the phone and in the pad's sheet:
// none of the screen under it shows through.
TEST(TimetableList, TheBarHidesTheScreenUnderIt)
{
    for (auto idiom : { dev::UserInterfaceIdiom::Phone, dev::UserInterfaceIdiom::Pad }) {
        SCOPED_TRACE(idiom == dev::UserInterfaceIdiom::Pad ? "pad" : "phone");
        apptest::Device device;
        dev::Device::setCurrentForTesting(dev::Device::defaults(idiom));
        auto window = ui::Window::create();
        auto under = ui::ViewController::create<ui::ViewController>();
        ui::ViewController::setRootViewController(window, under);
        window->makeKeyAndVisible();
        under->view()->setBackgroundColor(cg::Color(1, 0, 0));
        VeltranesViewController::presentFrom(*under);
        device.environment.advance(1);
        auto* navigation = dynamic_cast<ui::NavigationController*>(under->presentedViewController().get());
        ASSERT_TRUE(navigation);
        window->layoutIfNeeded();
        auto& bar = *navigation->navigationBar();
        auto area = bar.convertRect(bar.bounds(), nullptr);
        auto picture = window->snapshot(1);
        int red = 0;
        for (auto y = uint32_t(area.minY()); y < uint32_t(area.maxY()); ++y) {
            for (auto x = uint32_t(area.minX()); x < uint32_t(area.maxX()); ++x) {
                uint32_t pixel = picture->pixelAt(x, y);
                if (((pixel >> 16) & 0xff) > 200 && ((pixel >> 8) & 0xff) < 60 && (pixel & 0xff) < 60)
                    ++red;
            }
        }
        EXPECT_GT(area.width(), 0);
        EXPECT_EQ(red, 0) << "of " << area.width() * area.height() << " points of the bar";
    }
}
