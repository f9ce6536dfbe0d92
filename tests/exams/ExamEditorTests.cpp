/*
 * Drives the exam editor as a person would, by tapping visible texts and typing, then checks both
 * the screen and the rows in the database. The Editing fixture sets up the device, a host screen
 * and the presented editor; the tests act through its helpers and read the outcome with SQL. Time
 * moves only when the environment is advanced or run until idle, so the helpers do that after a
 * tap before anything is checked.
 */
#include "AppTestSupport.h"

#include "cd/Context.h"
#include "cd/Coordinator.h"
#include "cd/SQLiteStore.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "model/Exam.h"
#include "ns/Bundle.h"
#include "ns/Calendar.h"
#include "ns/Format.h"
#include "screens/exams/ExamEditViewController.h"
#include "screens/widgets/EditTableViewCell.h"
#include "screens/widgets/PMSwitch.h"
#include "support/ScreenTaps.h"
#include "ui/AlertView.h"
#include "ui/SimpleControls.h"
#include "ui/TextField.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

namespace {

// A phone showing a host screen that presents the editor, as the exams list does.
struct Editing {
    // With no exam given, the editor opens on a new one. The idiom is set in the body, after the
    // device member has been built but before the window and the editor, which depend on it.
    explicit Editing(
        std::shared_ptr<Exam> exam = nullptr, dev::UserInterfaceIdiom idiom = dev::UserInterfaceIdiom::Phone)
    {
        dev::Device::setCurrentForTesting(dev::Device::defaults(idiom));
        window = ui::Window::create();
        host = ui::ViewController::create<ui::ViewController>();
        ui::ViewController::setRootViewController(window, host);
        window->makeKeyAndVisible();
        editor = ui::ViewController::create<ExamEditViewController>(std::move(exam));
        auto navigation = ui::ViewController::create<ui::NavigationController>(editor);
        // On the pad the exams list shows the editor in a form sheet.
        if (idiom == dev::UserInterfaceIdiom::Pad)
            navigation->setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
        host->presentViewController(navigation, false);
        // Lets the presentation settle, then lays out the table, so that its rows exist and can be
        // found by their texts before the first tap.
        device.environment.runUntilIdle();
        editor->tableView()->layoutIfNeeded();
    }

    // A finger on the name field, then the keys.
    ::testing::AssertionResult type(const std::string& name)
    {
        // The tap is what makes the name field first responder; the typing then goes to whichever
        // field holds that role. Typed text is added to what is there: ", renamed" typed on "Mine"
        // gives "Mine, renamed".
        auto tapped = test::tap("Exam name");
        if (!tapped)
            return tapped;
        auto* field = ui::TextField::firstResponder();
        if (!field || !field->typeText(name))
            return ::testing::AssertionFailure() << "the name field took no typing";
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult tap(const char* key)
    {
        // Takes a localization key, not the text itself, so the tests hold in whichever language
        // the strings are loaded.
        auto tapped = test::tap(ns::localizedString(key));
        device.environment.advance(1);
        return tapped;
    }

    // The host presents nothing but the editor's navigation controller, so this turns false once a
    // save or a discard has dismissed it.
    bool isOpen() const { return host->presentedViewController() != nullptr; }

    void close()
    {
        // Drops the fixture's own reference, so that it does not keep a dismissed editor alive,
        // and gives pending work a second to finish. The editor member is null afterwards, but
        // type, tap and isOpen still work because they do not use it.
        editor.reset();
        device.environment.advance(1);
    }

    // Saves an exam straight through the context, past the editor and its rules, so several exams
    // can be pinned at once. The identifier is built from the name, so names should differ within
    // a test.
    std::shared_ptr<Exam> store(const char* name, bool pinned)
    {
        auto context = device.delegate->managedObjectContext();
        auto exam = context->insertNew<Exam>("Exam");
        exam->setExamID(std::string("id-") + name);
        exam->setName(name);
        exam->setDate(ns::Date::now().addingTimeInterval(86400 * 3));
        exam->setTopMost(pinned);
        EXPECT_FALSE(context->save().isError());
        return exam;
    }

    // Declared first so that it is destroyed last: the editor, the host and the window are gone
    // before the device they run on.
    apptest::Device device;
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<ui::ViewController> host;
    std::shared_ptr<ExamEditViewController> editor;
};

// On the pad the editor's sheet is a card with rounded corners: what lies behind it shows in its
// corners, where the bar shows a little further in.
TEST(ExamEditor, OnThePadTheSheetHasRoundedCorners)
{
    Editing editing(nullptr, dev::UserInterfaceIdiom::Pad);
    editing.device.environment.advance(1);
    auto* navigation = editing.editor->navigationController();
    ASSERT_TRUE(navigation);
    auto sheet = navigation->view()->convertRect(navigation->view()->bounds(), nullptr);
    auto picture = ui::Window::screenSnapshot(1);
    ASSERT_TRUE(picture);
    // Window points serve directly as pixel coordinates of the snapshot, with fractions cut off.
    auto pixel = [&](double x, double y) { return picture->pixelAt(uint32_t(x), uint32_t(y)); };
    // The top and the bottom row of the sheet. The far edges are one past the last pixel, hence
    // the - 1 here and for the right corner.
    for (double y : { sheet.minY(), sheet.maxY() - 1 }) {
        SCOPED_TRACE(y);
        EXPECT_EQ(pixel(sheet.minX() + 20, y), pixel(sheet.minX() + 40, y)) << "the sheet's own edge";
        EXPECT_NE(pixel(sheet.minX(), y), pixel(sheet.minX() + 20, y)) << "the left corner is cut";
        EXPECT_NE(pixel(sheet.maxX() - 1, y), pixel(sheet.maxX() - 20, y)) << "the right corner is cut";
    }
}

// On the pad, typing in the form sheet keeps what is edited in sight: the field being typed in and
// the rest of the table end above the keyboard, and no wheels are left half under it.
TEST(ExamEditor, OnThePadTheKeyboardCoversNothingOfTheSheet)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas in the table capture nothing. Each
        // turn builds a new editor, so the field has to be looked up afresh.
        std::shared_ptr<ui::TextField> (*field)(ExamEditViewController&);
        const char* label;
    };
    const Case cases[] = {
        { "name", [](ExamEditViewController& editor) { return editor.nameTextField(); }, "Exam name" },
        { "place", [](ExamEditViewController& editor) { return editor.placeTextField(); }, "Place" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Editing editing(nullptr, dev::UserInterfaceIdiom::Pad);
        auto field = c.field(*editing.editor);
        ASSERT_TRUE(field);
        editing.device.environment.advance(1); // the editor's own focus on the name comes first
        ASSERT_TRUE(test::tap(c.label));
        editing.device.environment.advance(1);
        ASSERT_TRUE(ui::Keyboard::isVisible());
        double keyboardTop = ui::Keyboard::frame().minY();
        // Converts to window coordinates, so that views at different depths can be compared with
        // the keyboard's top edge.
        auto inWindow = [](ui::View& view) { return view.convertRect(view.bounds(), nullptr); };
        EXPECT_LE(inWindow(*field).maxY(), keyboardTop) << "the field typed in";
        auto& table = *editing.editor->tableView();
        EXPECT_LE(inWindow(table).maxY(), keyboardTop) << "the table";
        auto& wheels = *editing.editor->datePicker();
        // Hidden wheels may keep a frame under the keyboard, so their place counts only while they
        // show.
        if (!wheels.isHidden()) {
            EXPECT_LE(inWindow(wheels).maxY(), keyboardTop) << "the date wheels";
        }
        // The sheet keeps the keyboard after the typing; it goes with the sheet.
        ASSERT_EQ(ui::TextField::firstResponder(), field.get());
        field->resignFirstResponder();
        editing.host->dismissViewController(false);
        editing.device.environment.advance(1);
        EXPECT_FALSE(ui::Keyboard::isVisible());
    }
}

TEST(ExamEditor, ABlankNameIsRefusedWithAnAlertAndNothingIsWritten)
{
    Editing editing;
    // Counted first so that the test looks at what this save adds, whatever alerts were already
    // up.
    auto before = ui::AlertView::visibleAlerts().size();
    ASSERT_TRUE(editing.tap("NavigationBarSaveButtonTitle"));
    auto alerts = ui::AlertView::visibleAlerts();
    ASSERT_EQ(alerts.size(), before + 1);
    EXPECT_EQ(alerts.back()->title(), ns::localizedString("ExamEditErrorAlertTitle"));
    EXPECT_EQ(alerts.back()->message(), ns::localizedString("ExamEditErrorBlankTitle"));
    EXPECT_TRUE(editing.isOpen());
    auto error = editing.editor->validateValues();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "Veltrane Domain");
    EXPECT_EQ(error->code(), 300);
    // Dismisses the alert, so that it is not in the way of the taps that follow.
    alerts.back()->press(0);
    EXPECT_EQ(editing.device.sql("SELECT COUNT(*) FROM Exam;"), "0\n");

    // Only an empty name fails: spaces are a name.
    ASSERT_TRUE(editing.type("   "));
    ASSERT_TRUE(editing.tap("NavigationBarSaveButtonTitle"));
    EXPECT_FALSE(editing.isOpen());
    EXPECT_EQ(editing.device.sql("SELECT name FROM Exam;"), "   \n");
}

TEST(ExamEditor, ANewExamStartsTodayAtEightAndDiscardingLeavesNoRow)
{
    Editing editing;
    auto date = editing.editor->date();
    ASSERT_TRUE(date);
    auto parts = ns::Calendar::current().components(
        ns::CalendarUnit::Hour | ns::CalendarUnit::Minute | ns::CalendarUnit::Second, *date);
    // A missing part becomes -1, which cannot pass for an hour or a minute.
    EXPECT_EQ(parts.hour.value_or(-1), 8);
    EXPECT_EQ(parts.minute.value_or(-1), 0);
    EXPECT_TRUE(ns::Calendar::current().isDateInToday(*date));
    ASSERT_TRUE(editing.type("Chemistry"));
    ASSERT_TRUE(editing.tap("NavigationBarDiscardButtonTitle"));
    // The row count is taken only after the editor has been released and its pending work has run,
    // so a late write would be caught too.
    editing.close();
    EXPECT_EQ(editing.device.sql("SELECT COUNT(*) FROM Exam;"), "0\n");
}

TEST(ExamEditor, APinClearsEveryOtherPinInTheSameSave)
{
    Editing editing;
    // Two exams are pinned beforehand, a state the editor itself would not leave behind. Clearing
    // only the first pin found would therefore fail the test.
    editing.store("Imported A", true);
    editing.store("Imported B", true);
    ASSERT_TRUE(editing.type("Finals"));
    // A finger on the pin's switch.
    auto& pin = *editing.editor->topMostSwitch();
    // The switch has no text to tap by, so its middle is worked out in window coordinates.
    auto onScreen = pin.convertRect(pin.bounds(), nullptr);
    ASSERT_TRUE(test::tapPoint(onScreen.midX(), onScreen.midY()));
    editing.device.environment.advance(1);
    EXPECT_TRUE(pin.isOn());
    ASSERT_TRUE(editing.tap("NavigationBarSaveButtonTitle"));
    EXPECT_FALSE(editing.isOpen());
    // One press of Save has to account for all three rows: the new pin set and both old ones
    // cleared.
    EXPECT_EQ(
        editing.device.sql("SELECT name, topMost FROM Exam ORDER BY name;"), "Finals|1\nImported A|0\nImported B|0\n");
}

TEST(ExamEditor, EditingWithoutThePinTouchesNoOtherExam)
{
    Editing setup;
    auto mine = setup.store("Mine", false);
    setup.store("Pinned", true);
    // The fixture opened an editor for a new exam, which has to go before the host can present one
    // for the stored exam.
    ASSERT_TRUE(setup.tap("NavigationBarDiscardButtonTitle"));
    setup.close();
    ASSERT_FALSE(setup.isOpen());
    auto editor = ui::ViewController::create<ExamEditViewController>(mine);
    setup.host->presentViewController(ui::ViewController::create<ui::NavigationController>(editor), false);
    editor->tableView()->layoutIfNeeded();
    EXPECT_FALSE(editor->topMost());
    setup.device.environment.advance(1);
    // Goes by what is on the screen, so it reaches the second editor although the fixture did not
    // create it.
    ASSERT_TRUE(setup.type(", renamed"));
    ASSERT_TRUE(setup.tap("NavigationBarSaveButtonTitle"));
    EXPECT_FALSE(setup.isOpen());
    // "Pinned" keeps its 1: saving an exam that is not pinned must not run the clearing that a pin
    // brings.
    EXPECT_EQ(setup.device.sql("SELECT name, topMost FROM Exam ORDER BY name;"), "Mine, renamed|0\nPinned|1\n");
}

TEST(ExamEditor, AFailedSaveShowsTheErrorAndKeepsTheForm)
{
    Editing editing;
    ASSERT_TRUE(editing.type("Statistics"));
    auto store = editing.device.delegate->managedObjectContext()->persistentStoreCoordinator()->stores().front();
    // Makes the store refuse commits, so the form passes its own checks and the failure comes from
    // the save itself.
    store->setCommitsFailForTesting(true);
    auto before = ui::AlertView::visibleAlerts().size();
    ASSERT_TRUE(editing.tap("NavigationBarSaveButtonTitle"));
    EXPECT_TRUE(editing.isOpen());
    EXPECT_EQ(ui::AlertView::visibleAlerts().size(), before + 1);
    EXPECT_EQ(editing.editor->nameTextField()->text(), "Statistics");
    // The failed save must leave no row, while the form above still holds the name.
    EXPECT_EQ(editing.device.sql("SELECT COUNT(*) FROM Exam;"), "0\n");

    // Once the store takes writes again, the same form saves.
    store->setCommitsFailForTesting(false);
    // The error alert has to be closed before Save is tapped again. The second try then writes
    // exactly one row, with no leftover from the first.
    ui::AlertView::visibleAlerts().back()->press(0);
    ASSERT_TRUE(editing.tap("NavigationBarSaveButtonTitle"));
    EXPECT_FALSE(editing.isOpen());
    EXPECT_EQ(editing.device.sql("SELECT name FROM Exam;"), "Statistics\n");
}

} // namespace

namespace {

TEST(ExamEditor, TurningTheDateKeepsWhatIsBeingTyped)
{
    Editing editing;
    ASSERT_TRUE(editing.type("Geography"));
    // Turns the day wheel while the name field is still being edited, so text not yet taken over
    // by the exam could get lost here.
    ASSERT_TRUE(editing.editor->datePicker()->spin(ns::CalendarUnit::Day, 3));
    EXPECT_EQ(editing.editor->nameTextField()->text(), "Geography");
    ASSERT_TRUE(editing.tap("NavigationBarSaveButtonTitle"));
    EXPECT_FALSE(editing.isOpen());
    // Three days on from today's 08:00.
    auto now = ns::Date::now().timeIntervalSinceReferenceDate();
    // The wide bounds make the check independent of the time of day. Three days on from today's
    // 08:00 is 80 hours ahead just after midnight and 56 hours just before the next one, both
    // between 48 and 96. SQLite gives 1 for a true comparison.
    EXPECT_EQ(
        editing.device.sql(ns::format("SELECT name, date - %.3f BETWEEN 2 * 86400 AND 4 * 86400 FROM Exam;", now)),
        "Geography|1\n");
}

} // namespace

namespace {

// A finger on the text of the date row reaches the row (its picker comes up, the name's editing
// ends), phone and pad, and one on "Not pinned" pins the exam on the phone, as on the rows' icons.
TEST(ExamEditor, ATapOnTheTextOfTheDateOrPinRowSelectsTheRow)
{
    for (auto idiom : { dev::UserInterfaceIdiom::Phone, dev::UserInterfaceIdiom::Pad }) {
        SCOPED_TRACE(idiom == dev::UserInterfaceIdiom::Pad ? "pad" : "phone");
        Editing editing(nullptr, idiom);
        editing.device.environment.advance(1);
        ASSERT_TRUE(editing.type("Geography"));
        // The pin row is the phone's only.
        if (idiom == dev::UserInterfaceIdiom::Phone) {
            // The row's text changes with the state: the first key's text is there while the pin
            // is off, the second key's once it is on. Finding the second text therefore also shows
            // that the row was updated.
            ASSERT_TRUE(editing.tap("ExamEditCellTopTurnOff"));
            EXPECT_TRUE(editing.editor->topMostSwitch()->isOn());
            EXPECT_EQ(ui::TextField::firstResponder(), nullptr) << "the row took the tap: the name's editing ended";
            ASSERT_TRUE(editing.tap("ExamEditCellTopTurnOn"));
            EXPECT_FALSE(editing.editor->topMostSwitch()->isOn());
        }

        // Starts editing the name again, because the pin row has ended it on the phone. Without
        // this the check after the date tap would pass even if that tap did nothing.
        ASSERT_TRUE(test::tap("Exam name"));
        ASSERT_TRUE(ui::TextField::firstResponder());
        // The second row of the first section. The cast gives null if the row has no cell or one
        // of another type.
        auto dateRow = std::dynamic_pointer_cast<EditTableViewCell>(editing.editor->tableView()->cellForRow({ 0, 1 }));
        ASSERT_TRUE(dateRow);
        // Read from the row instead of spelled out, so the test does not depend on the date or its
        // format.
        std::string dateText = dateRow->textField()->text();
        ASSERT_FALSE(dateText.empty());
        ASSERT_TRUE(test::tap(dateText));
        editing.device.environment.advance(1);
        EXPECT_EQ(ui::TextField::firstResponder(), nullptr) << "the row took the tap: the name's editing ended";
        EXPECT_EQ(editing.editor->nameTextField()->text(), "Geography");
        EXPECT_FALSE(editing.editor->datePicker()->isHidden()) << "the date's wheels show";
        // On the pad the sheet keeps the keyboard after the editing; it goes with the sheet.
        editing.host->dismissViewController(false);
        // Lets the dismissal finish before the keyboard is checked, and before the next idiom
        // builds its own device.
        editing.device.environment.advance(1);
        EXPECT_FALSE(ui::Keyboard::isVisible());
    }
}

} // namespace
