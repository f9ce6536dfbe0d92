// Fields low on the screens of the launched application, in long lists and tables, phone and pad,
// turned both ways: a tap on one begins its editing, the keyboard comes up, and the field shows
// whole above the keyboard, keeps the editing and takes what the keyboard's keys type.
#include "AppTestSupport.h"

#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/CourseClass.h"
#include "model/DataHandler.h"
#include "ns/Bundle.h"
#include "ns/NotificationCenter.h"
#include "ns/UserDefaults.h"
#include "screens/timetable/VeltranesViewController.h"
#include "support/ScreenTaps.h"
#include "ui/Application.h"
#include "ui/BarItems.h"
#include "ui/Keyboard.h"
#include "ui/TableView.h"
#include "ui/TableViewCell.h"
#include "ui/TextField.h"
#include "ui/Touch.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

// Named apart from the other files of the suite, which are compiled together with this one.
namespace keyboardtest {
namespace {

    using Idiom = dev::UserInterfaceIdiom;
    using Orientation = ui::InterfaceOrientation;

    struct Launched {
        Launched(Idiom idiom, const std::function<void(apptest::Device&)>& fill)
        {
            dev::Device::setCurrentForTesting(dev::Device::defaults(idiom));
            ns::UserDefaults::standardUserDefaults().setBool(true, "FlitcastGuideIsShowd");
            fill(device);
            device.delegate->loadMainInterface();
            device.delegate->didFinishLaunchingWithOptions({});
            settle();
        }
        void settle()
        {
            device.environment.advance(1);
            ui::layOutWindows();
        }
        const std::shared_ptr<ui::Window>& window() const { return device.delegate->window(); }
        apptest::Device device;
    };

    cg::Rect onScreen(const ui::View& view) { return view.convertRect(view.bounds(), nullptr); }

    void turn(Launched& app, Orientation orientation)
    {
        if (ui::Application::sharedApplication().statusBarOrientation() == orientation)
            return;
        apptest::turnDevice(app.window(), orientation);
        app.settle();
    }

    // A finger put on `from` and moved to `to` in even steps, then lifted: a list scrolls (and
    // coasts) the way it moves.
    void drag(Launched& app, cg::Point from, cg::Point to)
    {
        auto touch = ui::TouchSequence::begin(app.window(), from);
        for (int step = 1; step <= 10; ++step) {
            app.device.environment.advance(0.02);
            touch->moveTo({ from.x + (to.x - from.x) * step / 10, from.y + (to.y - from.y) * step / 10 });
        }
        touch->end();
        app.device.environment.advance(3);
        ui::layOutWindows();
    }

    // Flings the content of `scrollView` to its end with upward drags, as a person does.
    void flingToTheEnd(Launched& app, ui::ScrollView& scrollView)
    {
        for (int i = 0; i < 12 && scrollView.contentOffset().y < scrollView.maximumContentOffset().y - 0.5; ++i) {
            auto frame = onScreen(scrollView);
            drag(app, { frame.midX(), frame.minY() + frame.height() * 0.7 },
                { frame.midX(), frame.minY() + frame.height() * 0.2 });
        }
    }

    // Whether a finger at the view's centre reaches it (or what holds it), nothing lying over it.
    bool reachable(const ui::Window& window, const ui::View& view, const ui::View* holder)
    {
        auto frame = onScreen(view);
        auto hit = const_cast<ui::Window&>(window).hitTest({ frame.midX(), frame.midY() }, nullptr);
        if (!hit)
            return false;
        return hit.get() == &view || hit->isDescendantOfView(&view) || (holder && hit->isDescendantOfView(holder));
    }

    // Every view of a kind that shows on the screen, outermost first.
    template <typename T> std::vector<std::shared_ptr<T>> shown(const std::shared_ptr<ui::View>& root)
    {
        std::vector<std::shared_ptr<T>> found;
        std::function<void(const std::shared_ptr<ui::View>&)> visit = [&](const std::shared_ptr<ui::View>& view) {
            if (view->isHidden() || view->alpha() <= 0.01)
                return;
            if (auto match = std::dynamic_pointer_cast<T>(view))
                found.push_back(match);
            for (auto& child : view->subviews())
                visit(child);
        };
        visit(root);
        return found;
    }

    // The controller of a kind that the shell shows or presents, at any depth.
    template <typename T> std::shared_ptr<T> controllerOfKind(Launched& app)
    {
        std::shared_ptr<T> found;
        std::vector<std::shared_ptr<ui::ViewController>> roots { ui::ViewController::rootViewController(
            app.window().get()) };
        // The pad's sheets are found from what they show.
        for (auto& cell : shown<ui::TableViewCell>(app.window())) {
            if (auto sheet = ui::ViewController::formSheetHolding(*cell))
                roots.push_back(sheet);
        }
        std::function<void(const std::shared_ptr<ui::ViewController>&)> visit
            = [&](const std::shared_ptr<ui::ViewController>& controller) {
                  if (auto match = std::dynamic_pointer_cast<T>(controller))
                      found = match;
                  for (auto& child : controller->childViewControllers())
                      visit(child);
                  if (auto presented = controller->presentedViewController())
                      visit(presented);
              };
        for (auto& root : roots) {
            if (root)
                visit(root);
        }
        return found;
    }

    // The table that holds a view.
    std::shared_ptr<ui::TableView> tableHolding(const std::shared_ptr<ui::View>& view)
    {
        for (auto ancestor = view ? view->superview() : nullptr; ancestor; ancestor = ancestor->superview()) {
            if (auto table = std::dynamic_pointer_cast<ui::TableView>(ancestor))
                return table;
        }
        return nullptr;
    }

    // A bar button that shows a picture only, tapped at its centre.
    ::testing::AssertionResult tapBarButton(Launched& app, const std::shared_ptr<ui::BarButtonItem>& item)
    {
        if (!item || !item->customView())
            return ::testing::AssertionFailure() << "no such bar button";
        auto frame = onScreen(*item->customView());
        ui::tap(app.window(), { frame.midX(), frame.midY() });
        app.settle();
        return ::testing::AssertionSuccess();
    }

    // Taps the first view on the screen that shows `text` and that a finger reaches at its centre.
    ::testing::AssertionResult tapFirst(Launched& app, const std::string& text)
    {
        for (auto& view : shown<ui::View>(app.window())) {
            auto texts = ui::textsOf(*view);
            if (std::find(texts.begin(), texts.end(), text) == texts.end() || !reachable(*app.window(), *view, nullptr))
                continue;
            auto frame = onScreen(*view);
            ui::tap(app.window(), { frame.midX(), frame.midY() });
            app.settle();
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "nothing reachable shows \"" << text << "\"";
    }

    void fifteenTimetables(apptest::Device& device)
    {
        for (int i = 1; i <= 15; ++i) {
            DataHandler::addVeltraneWithName("Term " + std::to_string(i));
            device.environment.advance(60);
        }
    }

    // One course of 50 classes, spread over the week's days and hours.
    void fiftyClasses(apptest::Device& device)
    {
        auto context = device.delegate->managedObjectContext();
        auto course = context->insertNew<Course>("Course");
        course->setCourseID("calculus");
        course->setName("Calculus");
        course->setColorInfo(DataHandler::colorInfo()[0]);
        course->setVeltrane(DataHandler::currentTable());
        for (int i = 0; i < 50; ++i) {
            int day = 1 + i % 7, hour = 7 + i / 7;
            auto time = DataHandler::newClassTimeOnDayOfWeek(
                day, ns::Date(hour * 3600), ns::Date(hour * 3600 + 45 * 60), context);
            time->setTimeID("t" + std::to_string(i));
            auto courseClass = DataHandler::newClassWithClassTime(time, std::nullopt, context);
            courseClass->setWeeklyRepeat(1);
            courseClass->setCourse(course);
        }
        device.delegate->saveContext();
        device.environment.runUntilIdle();
    }

    void nothing(apptest::Device&) { }

    // The timetable list in editing mode, opened from the week's title by a finger; its bar's
    // edit button shows a picture only, and is found by its place at the bar's right end.
    std::shared_ptr<ui::TableView> openTimetableList(Launched& app)
    {
        EXPECT_TRUE(tapFirst(app, ns::localizedString("VeltraneDefaultVeltraneName")));
        auto list = controllerOfKind<VeltranesViewController>(app);
        EXPECT_TRUE(list) << "no list of timetables";
        if (!list)
            return nullptr;
        auto& items = list->navigationItem().rightBarButtonItems();
        EXPECT_FALSE(items.empty());
        if (items.empty())
            return nullptr;
        EXPECT_TRUE(tapBarButton(app, items.back()));
        EXPECT_TRUE(list->tableView()->isEditing());
        return list->tableView();
    }

    // The row of a table lowest on the screen that a finger reaches whole.
    std::shared_ptr<ui::View> lowestRow(Launched& app, const std::shared_ptr<ui::TableView>& table)
    {
        if (!table)
            return nullptr;
        std::shared_ptr<ui::View> lowest;
        auto visible = onScreen(*table).intersection(app.window()->bounds());
        for (auto& cell : table->visibleCells()) {
            auto frame = onScreen(*cell);
            if (frame.minY() >= visible.minY() && frame.maxY() <= visible.maxY() + 0.5
                && reachable(*app.window(), *cell, nullptr) && (!lowest || frame.maxY() > onScreen(*lowest).maxY()))
                lowest = cell;
        }
        return lowest;
    }

    // The text field or view on the screen that shows `placeholder` (its placeholder or its text).
    std::shared_ptr<ui::View> fieldShowing(Launched& app, const std::string& placeholder)
    {
        for (auto& field : shown<ui::TextField>(app.window())) {
            if (field->placeholder() == placeholder || field->text() == placeholder)
                return field;
        }
        return nullptr;
    }

    void lastTimetableRow(Launched& app, std::shared_ptr<ui::View>& target)
    {
        auto table = openTimetableList(app);
        ASSERT_TRUE(table);
        flingToTheEnd(app, *table);
        target = lowestRow(app, table);
    }

    void lowTimetableRow(Launched& app, std::shared_ptr<ui::View>& target)
    {
        target = lowestRow(app, openTimetableList(app));
    }

    // The note of the course of 50 classes in its editor, opened from its class on the grid and its
    // page, with the editor's table flung to its end.
    void courseNote(Launched& app, std::shared_ptr<ui::View>& target)
    {
        ASSERT_TRUE(tapFirst(app, "Calculus"));
        ASSERT_TRUE(tapFirst(app, ns::localizedString("NavigationBarEditButtonTitle")));
        auto table = tableHolding(fieldShowing(app, "Calculus"));
        ASSERT_TRUE(table) << "no course editor";
        flingToTheEnd(app, *table);
        target = fieldShowing(app, ns::localizedString("CourseEditCellNotePlaceholder"));
    }

    void examPlace(Launched& app, std::shared_ptr<ui::View>& target)
    {
        ASSERT_TRUE(tapFirst(app, ns::localizedString("TabTitleExams")));
        auto add = dev::Device::current().isPad() ? "Add exam" : "Add exam";
        ASSERT_TRUE(tapFirst(app, add));
        if (auto* field = ui::TextField::firstResponder())
            field->resignFirstResponder();
        app.settle();
        target = fieldShowing(app, ns::localizedString("ExamEditCellPlacePlaceholder"));
    }

    // The centre of the shown keyboard's first key of `kind`, in the window.
    cg::Point keyOnScreen(const ui::Window& window, ui::Keyboard::Key::Kind kind, const std::string& label = {})
    {
        for (auto& key : ui::Keyboard::keys(ui::Keyboard::frameInWindow(window))) {
            if (key.kind == kind && (label.empty() || key.label == label))
                return { key.frame.midX(), key.frame.midY() };
        }
        ADD_FAILURE() << "no such key";
        return {};
    }

    // The field being edited shows whole above the keyboard and inside the window, and a finger
    // reaches it there.
    ::testing::AssertionResult showsAboveTheKeyboard(Launched& app, const ui::View* holder)
    {
        auto* field = ui::TextField::firstResponder();
        if (!field)
            return ::testing::AssertionFailure() << "nothing is being edited";
        if (!ui::Keyboard::isVisible())
            return ::testing::AssertionFailure() << "no keyboard";
        auto frame = onScreen(*field);
        auto keyboard = ui::Keyboard::frameInWindow(*app.window());
        auto window = app.window()->bounds();
        if (frame.maxY() > keyboard.minY() + 0.5 || frame.minY() < window.minY() - 0.5)
            return ::testing::AssertionFailure() << "the field at y " << frame.minY() << "..." << frame.maxY()
                                                 << " against the keyboard's top at " << keyboard.minY();
        if (!reachable(*app.window(), *field, holder))
            return ::testing::AssertionFailure() << "something lies over the field";
        return ::testing::AssertionSuccess();
    }

    struct Case {
        const char* name;
        Idiom idiom;
        Orientation orientation;
        void (*fill)(apptest::Device&);
        // Opens the screen and answers the view a finger taps to edit: a row or a field.
        void (*reach)(Launched&, std::shared_ptr<ui::View>&);
        // The device turns the other way while the field edits.
        bool turnWhileEditing;
        // The field lies where the keyboard comes (where it would cover the field).
        bool low { true };
    };

    const Case kCases[] = {
        { "phone: a low timetable's row", Idiom::Phone, Orientation::Portrait, fifteenTimetables, lowTimetableRow,
            false },
        { "phone: the last timetable's row", Idiom::Phone, Orientation::Portrait, fifteenTimetables, lastTimetableRow,
            false },
        { "pad: the last timetable's row", Idiom::Pad, Orientation::LandscapeLeft, fifteenTimetables, lastTimetableRow,
            false },
        { "pad upright: the last timetable's row", Idiom::Pad, Orientation::Portrait, fifteenTimetables,
            lastTimetableRow, false },
        { "pad: the last timetable's row, turned upright", Idiom::Pad, Orientation::LandscapeLeft, fifteenTimetables,
            lastTimetableRow, true },
        { "phone: a course's note", Idiom::Phone, Orientation::Portrait, fiftyClasses, courseNote, false, false },
        { "pad: a course's note", Idiom::Pad, Orientation::LandscapeLeft, fiftyClasses, courseNote, false, false },
        { "pad upright: a course's note", Idiom::Pad, Orientation::Portrait, fiftyClasses, courseNote, false, false },
        { "pad: a course's note, turned upright", Idiom::Pad, Orientation::LandscapeLeft, fiftyClasses, courseNote,
            true, false },
        { "phone: an exam's place", Idiom::Phone, Orientation::Portrait, nothing, examPlace, false, false },
        { "pad: an exam's place", Idiom::Pad, Orientation::LandscapeLeft, nothing, examPlace, false, false },
        { "pad upright: an exam's place", Idiom::Pad, Orientation::Portrait, nothing, examPlace, false, false },
    };

} // namespace

class KeyboardOverFields : public ::testing::TestWithParam<Case> { };

TEST_P(KeyboardOverFields, ATappedFieldShowsAboveTheKeyboardAndKeepsItsEditing)
{
    const Case& c = GetParam();
    Launched app(c.idiom, c.fill);
    turn(app, c.orientation);
    std::shared_ptr<ui::View> target;
    c.reach(app, target);
    if (::testing::Test::HasFatalFailure())
        return;
    ASSERT_TRUE(target) << "nothing to edit on the screen";
    // Low on the screen: where the keyboard comes, or would come.
    auto frame = onScreen(*target);
    if (c.low) {
        ASSERT_GT(frame.maxY(), app.window()->bounds().height() - ui::Keyboard::height())
            << "the field is not low on the screen";
    }
    ASSERT_TRUE(reachable(*app.window(), *target, nullptr));
    ui::tap(app.window(), { frame.midX(), frame.midY() });
    app.settle();

    auto* field = ui::TextField::firstResponder();
    ASSERT_TRUE(field) << "the tap began no editing";
    ASSERT_TRUE(field == target.get() || field->isDescendantOfView(target.get())) << "another field edits";
    EXPECT_TRUE(showsAboveTheKeyboard(app, target.get()));
    if (c.turnWhileEditing) {
        turn(app, ui::isLandscape(c.orientation) ? Orientation::Portrait : Orientation::LandscapeLeft);
        ASSERT_EQ(ui::TextField::firstResponder(), field) << "the turn ended the editing";
        EXPECT_TRUE(showsAboveTheKeyboard(app, target.get())) << "after the turn";
    }

    // The keys type into it, and it is still the one edited a while later.
    std::string before = field->text();
    ui::tap(app.window(), keyOnScreen(*app.window(), ui::Keyboard::Key::Kind::Character, "q"));
    ui::tap(app.window(), keyOnScreen(*app.window(), ui::Keyboard::Key::Kind::Character, "z"));
    app.settle();
    ASSERT_EQ(ui::TextField::firstResponder(), field) << "the editing ended";
    EXPECT_EQ(field->text(), before + "qz");
    EXPECT_TRUE(showsAboveTheKeyboard(app, target.get()));
    app.device.environment.advance(5);
    EXPECT_EQ(ui::TextField::firstResponder(), field);
}

INSTANTIATE_TEST_SUITE_P(Screens, KeyboardOverFields, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<Case>& info) { return std::to_string(info.index); });

} // namespace keyboardtest
