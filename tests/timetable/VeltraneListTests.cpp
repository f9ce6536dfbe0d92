// The list of timetables: its order against the store, choosing, renaming and deleting.
#include "AppTestSupport.h"

#include "cg/Image.h"
#include "dev/Device.h"
#include "model/Course.h"
#include "model/DataHandler.h"
#include "model/Veltrane.h"
#include "ns/NotificationCenter.h"
#include "ns/UserDefaults.h"
#include "screens/timetable/TableEditTableViewCell.h"
#include "screens/timetable/VeltranesViewController.h"
#include "support/ScreenTaps.h"
#include "ui/AlertView.h"
#include "ui/BarItems.h"
#include "ui/Keyboard.h"
#include "ui/Label.h"
#include "ui/TextField.h"
#include "ui/Touch.h"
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
        // The list is shown as the application shows it: presented over another screen.
        window = ui::Window::create();
        under = ui::ViewController::create<ui::ViewController>();
        ui::ViewController::setRootViewController(window, under);
        window->makeKeyAndVisible();
        VeltranesViewController::presentFrom(*under);
        device.environment.advance(1);
        auto* navigation = dynamic_cast<ui::NavigationController*>(under->presentedViewController().get());
        if (navigation)
            list = std::dynamic_pointer_cast<VeltranesViewController>(navigation->topViewController());
        EXPECT_TRUE(list);
        window->layoutIfNeeded();
    }

    std::string shownNames()
    {
        std::string out;
        for (auto& table : list->tables())
            out += table->tableName() + "\n";
        return out;
    }

    std::string name(int row) { return row == 0 ? "My Timetable" : list->tables()[size_t(row - 1)]->tableName(); }

    // The bar's edit (and done) and back buttons show a picture only: a finger finds them by their place.
    ::testing::AssertionResult tapBarButton(const std::shared_ptr<ui::BarButtonItem>& item)
    {
        if (!item || !item->customView())
            return ::testing::AssertionFailure() << "no such bar button";
        auto& button = *item->customView();
        auto frame = button.convertRect(button.bounds(), nullptr);
        return test::tapPoint(frame.midX(), frame.midY());
    }
    ::testing::AssertionResult tapEditButton() { return tapBarButton(list->navigationItem().rightBarButtonItem()); }
    ::testing::AssertionResult tapBackButton() { return tapBarButton(list->navigationItem().leftBarButtonItem()); }

    // A finger drawn to the left across the row that shows `text`.
    void swipeLeft(const std::string& text)
    {
        auto& table = *list->tableView();
        for (auto& cell : table.visibleCells()) {
            if (cell->textLabel()->text() != text)
                continue;
            auto frame = cell->convertRect(cell->bounds(), nullptr);
            cg::Point start { frame.maxX() - 60, frame.midY() };
            auto touch = ui::TouchSequence::begin(window, start);
            for (int step = 1; step <= 6; ++step) {
                device.environment.advance(0.03);
                touch->moveTo({ start.x - 25.0 * step, start.y });
            }
            touch->end();
            device.environment.runUntilIdle();
            return;
        }
        ADD_FAILURE() << "no row shows " << text;
    }

    // The text field that renames the selected row, when it is being edited.
    std::shared_ptr<ui::TextField> nameUnderEdit()
    {
        auto field = ui::TextField::firstResponder();
        auto& table = *list->tableView();
        auto selected = table.indexPathForSelectedRow();
        auto cell = selected ? std::dynamic_pointer_cast<TableEditTableViewCell>(table.cellForRow(*selected)) : nullptr;
        return cell && cell->textField().get() == field ? cell->textField() : nullptr;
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
    std::shared_ptr<ui::ViewController> under;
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
    EXPECT_EQ(table.cellForRow({ 0, 0 })->textLabel()->text(), "My Timetable");
}

TEST(TimetableList, ChoosingARowStoresItsIdentifier)
{
    TimetableList fixture;
    auto& table = *fixture.list->tableView();
    ASSERT_TRUE(test::tap(fixture.name(2)));
    fixture.device.environment.runUntilIdle();

    EXPECT_EQ(fixture.storedPreference(), fixture.list->tables()[1]->tableID() + "\n");
    // The current row carries the selection mark instead of an arrow that could be tapped.
    auto current = table.cellForRow({ 0, 2 });
    EXPECT_FALSE(std::dynamic_pointer_cast<ui::Control>(current->accessoryView()));
    auto other = table.cellForRow({ 0, 0 });
    auto arrow = std::dynamic_pointer_cast<ui::Control>(other->accessoryView());
    ASSERT_TRUE(arrow);
    // The default timetable has no identifier: choosing it removes the key.
    ASSERT_TRUE(test::tap("My Timetable"));
    fixture.device.environment.runUntilIdle();
    EXPECT_EQ(fixture.storedPreference(), "(absent)\n");
}

TEST(TimetableList, AnEmptyRenameGivesTheDefaultNameAndKeepsTheOrder)
{
    TimetableList fixture;
    auto& table = *fixture.list->tableView();
    ASSERT_TRUE(fixture.tapEditButton());
    // Row 0 cannot be renamed.
    ASSERT_TRUE(test::tap("My Timetable"));
    EXPECT_FALSE(table.indexPathForSelectedRow());
    EXPECT_FALSE(ui::TextField::firstResponder());
    auto renamed = fixture.list->tables()[2];
    auto order = renamed->displayOrder();
    ASSERT_TRUE(test::tap(renamed->tableName()));
    auto field = fixture.nameUnderEdit();
    ASSERT_TRUE(field);
    while (!field->text().empty())
        field->deleteBackward();
    field->pressReturn();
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
    auto count = [&] { return fixture.device.sql("SELECT COUNT(*) FROM Veltrane"); };

    // Without courses: gone at once, nothing asked.
    ASSERT_TRUE(fixture.tapEditButton());
    ASSERT_TRUE(test::tap("Delete " + fixture.name(2)));
    ASSERT_TRUE(test::tap("Delete"));
    EXPECT_TRUE(ui::AlertView::visibleAlerts().empty());
    EXPECT_EQ(count(), "4\n");

    // With courses: a cancel at either question keeps it.
    for (int step : { 1, 2 }) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(test::tap("Delete " + withCourses->tableName()));
        ASSERT_TRUE(test::tap("Delete"));
        if (step == 2) {
            ASSERT_TRUE(ui::AlertView::pressButton(1));
        }
        ASSERT_TRUE(ui::AlertView::pressButton(0));
        EXPECT_FALSE(fixture.list->tableToDelete());
        EXPECT_EQ(count(), "4\n");
    }
    ASSERT_TRUE(test::tap("Delete " + withCourses->tableName()));
    ASSERT_TRUE(test::tap("Delete"));
    ASSERT_EQ(ui::AlertView::topAlert()->title(), "Delete this timetable?");
    // The question takes every touch: the rows under it cannot be reached.
    EXPECT_FALSE(test::tap("Delete " + fixture.name(2)));
    ASSERT_TRUE(ui::AlertView::pressButton(1));
    ASSERT_EQ(ui::AlertView::topAlert()->title(), "Really delete?");
    ASSERT_TRUE(ui::AlertView::pressButton(1));
    EXPECT_EQ(count(), "3\n");
    EXPECT_EQ(fixture.device.sql("SELECT COUNT(*) FROM Course"), "0\n");
    EXPECT_EQ(fixture.shownNames(),
        fixture.device.sql("SELECT tableName FROM Veltrane ORDER BY displayOrder, createdAt DESC"));
}

// However the rename ends, what was typed is the timetable's name, saved once: by the return key, by
// Done, by going back, by a touch on another row, on "Add a timetable" or on another row's delete
// control, or by the application going to the background or quitting. A touch that starts another
// rename leaves that one's field editing; any other leaves no field editing and the keyboard down.
TEST(TimetableList, ARenameIsKeptHoweverItsEditingEnds)
{
    struct Case {
        const char* name;
        std::function<::testing::AssertionResult(TimetableList&)> end;
        // The name in the field under edit afterwards; none for no field editing.
        std::function<std::optional<std::string>(TimetableList&)> editingAfter;
    };
    auto none = [](TimetableList&) { return std::optional<std::string>(); };
    const Case cases[] = {
        { "the return key",
            [](TimetableList&) {
                ui::TextField::firstResponder()->pressReturn();
                return ::testing::AssertionSuccess();
            },
            none },
        { "Done", [](TimetableList& f) { return f.tapEditButton(); }, none },
        { "the back button", [](TimetableList& f) { return f.tapBackButton(); }, none },
        { "another row", [](TimetableList& f) { return test::tap(f.name(4)); },
            [](TimetableList& f) { return std::optional(f.name(4)); } },
        { "Add a timetable", [](TimetableList&) { return test::tap("Add a timetable"); },
            [](TimetableList&) { return std::optional<std::string>("New timetable"); } },
        { "another row's delete control",
            [](TimetableList& f) {
                auto tapped = test::tap("Delete " + f.name(4));
                return tapped ? test::tap("Delete") : tapped;
            },
            none },
        // The system's part, as the device plays it: leaving the application, quitting it, or both.
        { "the application going to the background",
            [](TimetableList& f) {
                f.device.delegate->applicationWillResignActive();
                f.device.delegate->applicationDidEnterBackground();
                return ::testing::AssertionSuccess();
            },
            none },
        { "the application quitting",
            [](TimetableList& f) {
                f.device.delegate->applicationWillTerminate();
                return ::testing::AssertionSuccess();
            },
            none },
        { "the application going to the background and then quitting",
            [](TimetableList& f) {
                f.device.delegate->applicationWillResignActive();
                f.device.delegate->applicationDidEnterBackground();
                f.device.environment.advance(1);
                f.device.delegate->applicationWillTerminate();
                return ::testing::AssertionSuccess();
            },
            none },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimetableList fixture;
        auto renamed = fixture.list->tables()[1];
        auto typed = renamed->tableName() + " term";
        int saves = 0;
        auto observer = ns::NotificationCenter::defaultCenter().addObserver(
            cd::ContextDidSaveNotification, {}, nullptr, [&](const ns::Notification& notification) {
                for (auto& object : cd::SaveChanges::fromUserInfo(notification.userInfo).updated)
                    saves += object->objectID() == renamed->objectID();
            });
        ASSERT_TRUE(fixture.tapEditButton());
        ASSERT_TRUE(test::tap(renamed->tableName()));
        auto field = fixture.nameUnderEdit();
        ASSERT_TRUE(field);
        ASSERT_TRUE(field->typeText(" term"));
        auto expectedEditing = c.editingAfter(fixture);
        ASSERT_TRUE(c.end(fixture));
        fixture.device.environment.advance(1);
        EXPECT_EQ(fixture.device.sql("SELECT tableName FROM Veltrane WHERE tableID = '" + renamed->tableID() + "'"),
            typed + "\n");
        EXPECT_EQ(saves, 1);
        if (expectedEditing) {
            auto other = fixture.nameUnderEdit();
            ASSERT_TRUE(other);
            EXPECT_EQ(other->text(), *expectedEditing);
        } else {
            EXPECT_FALSE(ui::TextField::firstResponder());
            EXPECT_FALSE(ui::Keyboard::isVisible());
        }
    }
}

// Outside editing mode a swipe to the left offers the row's "Delete" button; the default timetable
// offers none.
TEST(TimetableList, ASwipeToTheLeftDeletesATimetable)
{
    TimetableList fixture;
    auto gone = fixture.name(3);
    fixture.swipeLeft("My Timetable");
    EXPECT_FALSE(test::tap("Delete"));
    fixture.swipeLeft(gone);
    ASSERT_TRUE(test::tap("Delete"));
    EXPECT_EQ(fixture.device.sql("SELECT COUNT(*) FROM Veltrane WHERE tableName = '" + gone + "'"), "0\n");
    EXPECT_EQ(fixture.list->tables().size(), 4u);
    EXPECT_FALSE(fixture.list->tableView()->isEditing());
}

// Adding a timetable, from the list as it opens, in editing mode or by row 0's insert control,
// selects the new row with its name under edit; what is typed names it.
TEST(TimetableList, AddingATimetableStartsEditingItsName)
{
    struct Case {
        const char* name;
        bool editing;
        const char* tap;
    };
    const Case cases[] = {
        { "the header button", false, "Add a timetable" },
        { "the header button while editing", true, "Add a timetable" },
        { "row 0's insert control", true, "Insert My Timetable" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimetableList fixture;
        if (c.editing) {
            ASSERT_TRUE(fixture.tapEditButton());
        }
        ASSERT_TRUE(test::tap(c.tap));
        fixture.device.environment.runUntilIdle();
        EXPECT_TRUE(fixture.list->tableView()->isEditing());
        auto field = fixture.nameUnderEdit();
        ASSERT_TRUE(field) << "the new row's name is under edit";
        EXPECT_EQ(field->text(), "New timetable");
        while (!field->text().empty())
            field->deleteBackward();
        ASSERT_TRUE(field->typeText("Autumn"));
        field->pressReturn();
        fixture.device.environment.runUntilIdle();
        EXPECT_EQ(fixture.device.sql("SELECT COUNT(*) FROM Veltrane WHERE tableName = 'Autumn'"), "1\n");
        EXPECT_EQ(fixture.device.sql("SELECT COUNT(*) FROM Veltrane"), "6\n");
    }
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
