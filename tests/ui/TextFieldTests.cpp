#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "ns/Bundle.h"
#include "ns/NotificationCenter.h"
#include "support/OrientationGuard.h"
#include "support/RegionGuard.h"
#include "support/TestEnvironment.h"
#include "ui/Application.h"
#include "ui/Button.h"
#include "ui/Screen.h"
#include "ui/SimpleControls.h"
#include "ui/TextField.h"
#include "ui/Touch.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace ui;

namespace {

struct Delegate : TextFieldDelegate {
    std::vector<std::string> calls;
    bool allowEnd = true;
    bool textFieldShouldBeginEditing(TextField&) override
    {
        calls.push_back("shouldBegin");
        return true;
    }
    void textFieldDidBeginEditing(TextField&) override { calls.push_back("didBegin"); }
    bool textFieldShouldEndEditing(TextField&) override
    {
        calls.push_back("shouldEnd");
        return allowEnd;
    }
    void textFieldDidEndEditing(TextField&) override { calls.push_back("didEnd"); }
    bool shouldChangeCharacters(TextField&, size_t, size_t, const std::string& text) override { return text != "!"; }
    bool textFieldShouldReturn(TextField& field) override
    {
        calls.push_back("shouldReturn");
        field.resignFirstResponder();
        return true;
    }
};

} // namespace

TEST(TextField, TapEditsAndTheKeyboardAnnouncesItsFrames)
{
    ns::TestEnvironment environment;
    auto window = Window::create({ 0, 0, 320, 480 });
    window->makeKeyAndVisible();
    auto first = TextField::create({ 10, 10, 200, 30 });
    auto second = TextField::create({ 10, 50, 200, 30 });
    window->addSubview(first);
    window->addSubview(second);
    auto delegate = std::make_shared<Delegate>();
    first->setDelegate(delegate);
    first->setClearButtonMode(TextFieldViewMode::WhileEditing);

    std::vector<std::pair<std::string, cg::Rect>> notes;
    std::vector<ns::NotificationObserver> observers;
    for (auto name : { Keyboard::WillShowNotification, Keyboard::DidShowNotification, Keyboard::WillHideNotification,
             Keyboard::DidHideNotification }) {
        observers.push_back(ns::NotificationCenter::defaultCenter().addObserver(
            name, {}, nullptr, [&notes](const ns::Notification& note) {
                notes.emplace_back(note.name, Keyboard::frameFromUserInfo(note.userInfo, Keyboard::FrameEndKey));
            }));
    }

    tap(window, { 50, 20 });
    EXPECT_TRUE(first->isFirstResponder());
    EXPECT_TRUE(Keyboard::isVisible());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].first, Keyboard::WillShowNotification);
    cg::Rect shown = notes[0].second;
    EXPECT_EQ(shown.height(), Keyboard::Height);
    EXPECT_EQ(shown.maxY(), Keyboard::frame().maxY());
    environment.advance(Keyboard::AnimationDuration);
    EXPECT_EQ(notes.back().first, Keyboard::DidShowNotification);

    EXPECT_TRUE(first->typeText("Room "));
    EXPECT_FALSE(first->typeText("!")); // refused by the delegate
    first->typeText("B\xC3\xA9");
    EXPECT_EQ(first->text(), "Room B\xC3\xA9");
    first->deleteBackward();
    EXPECT_EQ(first->text(), "Room B");
    EXPECT_TRUE(first->isClearButtonShown());

    // Moving to another field keeps the keyboard up: no hide, no new show.
    delegate->allowEnd = false;
    EXPECT_FALSE(second->becomeFirstResponder());
    delegate->allowEnd = true;
    EXPECT_TRUE(second->becomeFirstResponder());
    EXPECT_FALSE(first->isEditing());
    EXPECT_FALSE(first->isClearButtonShown());
    EXPECT_EQ(notes.size(), 2u);

    first->becomeFirstResponder();
    first->pressReturn();
    EXPECT_FALSE(Keyboard::isVisible());
    environment.advance(Keyboard::AnimationDuration);
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[2].first, Keyboard::WillHideNotification);
    EXPECT_EQ(notes[2].second.y(), Screen::mainScreen().bounds().height());
    EXPECT_EQ(notes[3].first, Keyboard::DidHideNotification);
    EXPECT_EQ(delegate->calls,
        (std::vector<std::string> { "shouldBegin", "didBegin", "shouldEnd", "shouldEnd", "didEnd", "shouldBegin",
            "didBegin", "shouldReturn", "shouldEnd", "didEnd" }));
}

TEST(TextField, ClearButtonModesAndEndEditing)
{
    ns::TestEnvironment environment;
    auto root = View::create({ 0, 0, 320, 480 });
    auto field = TextField::create({ 0, 0, 100, 30 });
    root->addSubview(field);
    field->setText("x");
    struct Case {
        TextFieldViewMode mode;
        bool editing;
        bool shown;
    };
    for (auto c : std::vector<Case> { { TextFieldViewMode::Never, true, false },
             { TextFieldViewMode::WhileEditing, true, true }, { TextFieldViewMode::WhileEditing, false, false },
             { TextFieldViewMode::UnlessEditing, false, true }, { TextFieldViewMode::Always, true, true } }) {
        field->setClearButtonMode(c.mode);
        if (c.editing)
            field->becomeFirstResponder();
        else
            field->resignFirstResponder();
        EXPECT_EQ(field->isClearButtonShown(), c.shown) << static_cast<int>(c.mode) << c.editing;
    }
    EXPECT_TRUE(field->pressClear());
    EXPECT_EQ(field->text(), "");
    EXPECT_TRUE(endEditing(*root));
    EXPECT_FALSE(field->isEditing());
    EXPECT_FALSE(Keyboard::isVisible());
}

TEST(TextView, ItsOwnDelegateHearsTheEditingAndEveryUserChange)
{
    struct ViewDelegate : TextViewDelegate {
        std::vector<std::string> calls;
        bool allowBegin = true;
        bool textViewShouldBeginEditing(TextView&) override
        {
            calls.push_back("shouldBegin");
            return allowBegin;
        }
        void textViewDidBeginEditing(TextView&) override { calls.push_back("didBegin"); }
        bool textViewShouldEndEditing(TextView&) override
        {
            calls.push_back("shouldEnd");
            return true;
        }
        void textViewDidEndEditing(TextView&) override { calls.push_back("didEnd"); }
        bool shouldChangeTextInRange(TextView&, size_t location, size_t length, const std::string& text) override
        {
            calls.push_back("shouldChange " + std::to_string(location) + "+" + std::to_string(length) + " " + text);
            return text != "#";
        }
        void textViewDidChange(TextView& view) override { calls.push_back("didChange " + view.text()); }
    };
    ns::TestEnvironment environment;
    auto window = Window::create({ 0, 0, 320, 480 });
    window->makeKeyAndVisible();
    auto view = TextView::create({ 10, 10, 300, 100 });
    window->addSubview(view);
    auto delegate = std::make_shared<ViewDelegate>();
    view->setDelegate(delegate);

    delegate->allowBegin = false;
    tap(window, { 50, 50 });
    EXPECT_FALSE(view->isFirstResponder());
    delegate->allowBegin = true;
    tap(window, { 50, 50 });
    EXPECT_TRUE(view->isFirstResponder());
    view->typeText("ab");
    view->pressReturn();
    view->typeText("#");
    view->deleteBackward();
    view->setText("set by code");
    view->resignFirstResponder();
    EXPECT_EQ(delegate->calls,
        (std::vector<std::string> { "shouldBegin", "shouldBegin", "didBegin", "shouldChange 0+0 ab", "didChange ab",
            "shouldChange 2+0 \n", "didChange ab\n", "shouldChange 3+0 #", "shouldChange 2+1 ", "didChange ab",
            "shouldEnd", "didEnd" }));

    // A view that may not be edited never takes the keyboard; making an editing view read-only
    // ends its editing.
    view->becomeFirstResponder();
    EXPECT_TRUE(Keyboard::isVisible());
    view->setEditable(false);
    EXPECT_FALSE(view->isFirstResponder());
    EXPECT_FALSE(Keyboard::isVisible());
    tap(window, { 50, 50 });
    EXPECT_FALSE(view->isFirstResponder());
}

// A text field that stops editing in a form sheet leaves the keyboard up when the sheet's
// controller keeps it (a form sheet's default), and the keyboard goes with the sheet. A stack
// whose installed rule lets it go, a full-screen page and a sheet that fills a phone's window take
// the keyboard away with the editing.
TEST(TextField, AFormSheetKeepsTheKeyboardUnlessItsControllerLetsItGo)
{
    struct RuleScope {
        ~RuleScope() { NavigationController::installKeyboardDismissalRule(nullptr); }
    };
    struct Case {
        const char* name;
        cg::Size window;
        ModalPresentationStyle style;
        bool stack;
        bool ruleLetsGo;
        bool keptAfterEditing;
    } cases[] = {
        { "a page in a form sheet", { 1024, 768 }, ModalPresentationStyle::FormSheet, false, false, true },
        { "a stack in a form sheet", { 1024, 768 }, ModalPresentationStyle::FormSheet, true, false, true },
        { "a stack in a form sheet, its rule letting go", { 1024, 768 }, ModalPresentationStyle::FormSheet, true, true,
            false },
        { "a full-screen page", { 1024, 768 }, ModalPresentationStyle::FullScreen, false, false, false },
        { "a form sheet filling a phone", { 320, 480 }, ModalPresentationStyle::FormSheet, false, false, false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RuleScope scope;
        if (c.ruleLetsGo)
            NavigationController::installKeyboardDismissalRule([](NavigationController&) { return false; });
        ns::TestEnvironment environment;
        auto window = Window::create({ 0, 0, c.window.width, c.window.height });
        window->makeKeyAndVisible();
        auto root = ViewController::create();
        ViewController::setRootViewController(window, root);
        auto page = ViewController::create();
        std::shared_ptr<ViewController> presented = page;
        if (c.stack)
            presented = ViewController::create<NavigationController>(page);
        presented->setModalPresentationStyle(c.style);
        root->presentViewController(presented, false);
        auto field = TextField::create({ 10, 10, 200, 30 });
        page->view()->addSubview(field);
        ASSERT_TRUE(field->becomeFirstResponder());
        ASSERT_TRUE(Keyboard::isVisible());
        field->resignFirstResponder();
        EXPECT_EQ(Keyboard::isVisible(), c.keptAfterEditing);
        root->dismissViewController(false);
        EXPECT_FALSE(Keyboard::isVisible()) << "after the sheet went";
        environment.runUntilIdle();
    }
}

// The keyboard a form sheet holds goes with the sheet: whatever of the sheet edits when it goes
// stops editing, even a field that took the focus while the sheet was leaving, and the keyboard
// hides. A field under the sheet that took the focus meanwhile keeps it, and the keyboard with it.
TEST(TextField, TheKeyboardAFormSheetHoldsGoesWithTheSheet)
{
    enum class Meanwhile { Nothing, SheetFieldEdits, SheetFieldEditsAgain, FieldUnderTheSheetEdits };
    struct Case {
        const char* name;
        bool stopsEditingFirst;
        bool animated;
        Meanwhile meanwhile;
        bool keyboardStays;
    } cases[] = {
        { "the sheet's field edits as the sheet goes", false, true, Meanwhile::Nothing, false },
        { "the sheet's field edits as the sheet goes at once", false, false, Meanwhile::Nothing, false },
        { "the sheet's field stopped editing first", true, true, Meanwhile::Nothing, false },
        { "another field of the sheet took the focus as it went", false, true, Meanwhile::SheetFieldEdits, false },
        { "a field of the sheet took the focus again as it went", true, true, Meanwhile::SheetFieldEditsAgain, false },
        { "a field under the sheet took the focus as it went", true, true, Meanwhile::FieldUnderTheSheetEdits, true },
    };
    constexpr uint32_t red = 0xFFFF0000;
    // A pad on its side, as the application runs on one; the phone's screen comes back after.
    struct ScreenScope {
        cg::Size size = Screen::mainScreen().bounds().size;
        double scale = Screen::mainScreen().scale();
        ~ScreenScope() { Screen::mainScreen().configure(size, scale); }
    } screenScope;
    test::OrientationGuard guard;
    Screen::mainScreen().configure({ 768, 1024 }, 2);
    Application::sharedApplication().setStatusBarOrientation(InterfaceOrientation::LandscapeLeft);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ns::TestEnvironment environment;
        auto window = Window::create({ 0, 0, 1024, 768 });
        window->setBackgroundColor(cg::Color(1, 0, 0));
        window->makeKeyAndVisible();
        auto root = ViewController::create();
        ViewController::setRootViewController(window, root);
        root->view()->setBackgroundColor(cg::Color(1, 0, 0));
        auto under = TextField::create({ 10, 10, 200, 30 });
        root->view()->addSubview(under);
        auto sheet = ViewController::create();
        sheet->setModalPresentationStyle(ModalPresentationStyle::FormSheet);
        root->presentViewController(sheet, false);
        auto name = TextField::create({ 10, 10, 200, 30 });
        auto place = TextField::create({ 10, 50, 200, 30 });
        sheet->view()->addSubview(name);
        sheet->view()->addSubview(place);
        ASSERT_TRUE(name->becomeFirstResponder());
        if (c.stopsEditingFirst)
            name->resignFirstResponder();
        ASSERT_TRUE(Keyboard::isVisible());

        root->dismissViewController(c.animated);
        switch (c.meanwhile) {
        case Meanwhile::Nothing:
            break;
        case Meanwhile::SheetFieldEdits:
            place->becomeFirstResponder();
            break;
        case Meanwhile::SheetFieldEditsAgain:
            name->becomeFirstResponder();
            break;
        case Meanwhile::FieldUnderTheSheetEdits:
            under->becomeFirstResponder();
            break;
        }
        environment.advance(ViewController::TransitionDuration);
        environment.advance(Keyboard::AnimationDuration);
        EXPECT_FALSE(name->isEditing());
        EXPECT_FALSE(place->isEditing());
        EXPECT_EQ(Keyboard::isVisible(), c.keyboardStays);
        EXPECT_EQ(Keyboard::frame().isEmpty(), !c.keyboardStays);
        auto picture = Window::screenSnapshot(1);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->pixelAt(1, 767) == red, !c.keyboardStays) << "the foot of the screen";

        // The next field to edit and stop editing outside any sheet takes the keyboard away with it.
        under->becomeFirstResponder();
        EXPECT_TRUE(Keyboard::isVisible());
        under->resignFirstResponder();
        EXPECT_FALSE(Keyboard::isVisible());
        environment.runUntilIdle();
    }
}

TEST(TextField, AFieldTakenOffTheScreenStopsEditingAndItsKeyboardGoes)
{
    struct Case {
        const char* name;
        bool removeContainer; // else the field itself
        bool putBack; // at once, as a table laying its rows out again does
    };
    for (const Case& c : { Case { "field_removed", false, false }, Case { "its_row_removed", true, false },
             Case { "its_row_put_back_at_once", true, true } }) {
        SCOPED_TRACE(c.name);
        ns::TestEnvironment environment;
        auto window = Window::create({ 0, 0, 320, 480 });
        window->makeKeyAndVisible();
        auto row = View::create({ 0, 0, 320, 44 });
        auto field = TextField::create({ 10, 7, 200, 30 });
        row->addSubview(field);
        window->addSubview(row);
        tap(window, { 50, 20 });
        ASSERT_TRUE(field->isFirstResponder());
        ASSERT_TRUE(Keyboard::isVisible());

        (c.removeContainer ? row : std::shared_ptr<View>(field))->removeFromSuperview();
        if (c.putBack)
            window->addSubview(row);
        environment.runUntilIdle();
        EXPECT_EQ(field->isFirstResponder(), c.putBack);
        EXPECT_EQ(field->isEditing(), c.putBack);
        EXPECT_EQ(Keyboard::isVisible(), c.putBack);
        EXPECT_EQ(TextField::firstResponder(), c.putBack ? field.get() : nullptr);
        field->resignFirstResponder();
        environment.runUntilIdle();
    }
}

// A field or view that enables its return key only with text ignores the key while it is empty:
// neither a new line nor the end of editing comes of it.
TEST(TextField, ReturnKeyEnabledOnlyWithTextDoesNothingWhileEmpty)
{
    struct Case {
        const char* name;
        bool multiline;
        bool onlyWithText;
        const char* text;
        const char* textAfter;
        bool endsEditing;
    };
    for (const Case& c : {
             Case { "field_always", false, false, "", "", true },
             Case { "field_empty", false, true, "", "", false },
             Case { "field_with_text", false, true, "a", "a", true },
             Case { "view_always", true, false, "", "\n", false },
             Case { "view_empty", true, true, "", "", false },
             Case { "view_with_text", true, true, "a", "a\n", false },
         }) {
        SCOPED_TRACE(c.name);
        ns::TestEnvironment environment;
        auto window = Window::create({ 0, 0, 320, 480 });
        window->makeKeyAndVisible();
        std::shared_ptr<TextField> field
            = c.multiline ? TextView::create({ 10, 10, 200, 60 }) : TextField::create({ 10, 10, 200, 30 });
        window->addSubview(field);
        field->setEnablesReturnKeyAutomatically(c.onlyWithText);
        int endedOnExit = 0;
        field->addTarget(
            nullptr, [&endedOnExit](Control&) { ++endedOnExit; }, ControlEventEditingDidEndOnExit);
        tap(window, { 50, 20 });
        ASSERT_TRUE(field->isFirstResponder());
        field->typeText(c.text);
        field->pressReturn();
        EXPECT_EQ(field->text(), c.textAfter);
        EXPECT_EQ(endedOnExit, c.endsEditing ? 1 : 0);
        field->resignFirstResponder();
        environment.runUntilIdle();
    }
}

// The keyboard takes the look its text field asks for: a dark keyboard is drawn dark.
TEST(TextField, TheKeyboardIsDrawnInTheAppearanceTheEditedFieldAsksFor)
{
    ns::TestEnvironment environment;
    auto window = Window::create({ 0, 0, 320, 480 });
    window->makeKeyAndVisible();
    auto field = TextView::create({ 10, 10, 200, 60 });
    window->addSubview(field);
    auto luminanceOfTheKeyboardsBackground = [] {
        auto pixels = cg::BitmapContext::create({ 320, 216 }, 1);
        Keyboard::draw(*pixels, { 0, 0, 320, 216 });
        // Between the keys at the top left corner.
        uint32_t pixel = pixels->pixelAt(2, 2);
        return 0.3 * ((pixel >> 16) & 0xff) + 0.59 * ((pixel >> 8) & 0xff) + 0.11 * (pixel & 0xff);
    };
    field->becomeFirstResponder();
    double light = luminanceOfTheKeyboardsBackground();
    field->setKeyboardAppearance(KeyboardAppearance::Dark);
    double dark = luminanceOfTheKeyboardsBackground();
    EXPECT_GT(light, 160);
    EXPECT_LT(dark, 100);
    field->resignFirstResponder();
    environment.runUntilIdle();
}

namespace {

// The centre of the shown keyboard's key of `kind` (the first one), in the window.
cg::Point keyOnScreen(const Window& window, Keyboard::Key::Kind kind)
{
    for (auto& key : Keyboard::keys(Keyboard::frameInWindow(window))) {
        if (key.kind == kind)
            return { key.frame.midX(), key.frame.midY() };
    }
    ADD_FAILURE() << "no such key";
    return {};
}

} // namespace

// A finger on the keyboard's delete key erases the character before the caret at once, and goes on
// erasing while it is held: after a pause, then again and again. What lies under the keyboard hears
// nothing of it.
TEST(TextField, TheKeyboardsDeleteKeyErasesAndGoesOnWhileHeld)
{
    ns::TestEnvironment environment;
    auto window = Window::create({ 0, 0, 320, 480 });
    window->makeKeyAndVisible();
    auto field = TextField::create({ 10, 10, 200, 30 });
    window->addSubview(field);
    // A control under the keyboard: a finger on a key must not reach it.
    auto under = TextField::create({ 0, 260, 320, 220 });
    window->addSubview(under);
    int touchedUnder = 0;
    under->addTarget(
        nullptr, [&touchedUnder](Control&) { ++touchedUnder; }, ControlEventTouchDown);

    tap(window, { 50, 20 });
    ASSERT_TRUE(field->isFirstResponder());
    field->typeText("Spring term \xE6\x98\xA5"); // ends in a character of three bytes
    cg::Point deleteKey = keyOnScreen(*window, Keyboard::Key::Kind::Delete);
    EXPECT_GT(deleteKey.y, 264);

    tap(window, deleteKey);
    EXPECT_EQ(field->text(), "Spring term ");

    auto held = TouchSequence::begin(window, deleteKey);
    EXPECT_EQ(field->text(), "Spring term");
    environment.advance(Keyboard::DeleteRepeatDelay - 0.05);
    EXPECT_EQ(field->text(), "Spring term") << "a short press erases one";
    environment.advance(0.05 + 3 * Keyboard::DeleteRepeatInterval + 0.01);
    EXPECT_EQ(field->text(), "Spring ") << "held, it goes on";
    held->end();
    environment.advance(1);
    EXPECT_EQ(field->text(), "Spring ") << "lifted, it stops";

    // Held long enough to erase everything, it stops at the empty text.
    held = TouchSequence::begin(window, deleteKey);
    environment.advance(5);
    held->end();
    EXPECT_EQ(field->text(), "");
    EXPECT_TRUE(field->isFirstResponder());

    // Letters, the space bar and return are keys too.
    tap(window, keyOnScreen(*window, Keyboard::Key::Kind::Character));
    tap(window, keyOnScreen(*window, Keyboard::Key::Kind::Space));
    EXPECT_EQ(field->text(), "q ");
    int returns = 0;
    field->addTarget(
        nullptr, [&returns](Control&) { ++returns; }, ControlEventEditingDidEndOnExit);
    tap(window, keyOnScreen(*window, Keyboard::Key::Kind::Return));
    EXPECT_EQ(returns, 1);
    EXPECT_EQ(touchedUnder, 0);
    environment.runUntilIdle();
}

// One press of the delete key erases what a person sees as one character, however many code points
// make it: nothing is left of a flag, an emoji with its presentation selector, a family joined by
// zero-width joiners or a letter with its combining accent; a second press erases the one before.
TEST(TextField, TheDeleteKeyErasesOneCharacterAsAPersonSeesIt)
{
    struct Case {
        const char* name;
        const char* before; // what stays after one press
        const char* character; // the last character as a person sees it
    } cases[] = {
        { "flag", "Go ", "\U0001F1E8\U0001F1F3" },
        { "red heart", "I ", "\u2764\uFE0F" },
        { "family", "Home ", "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466" },
        { "skin tone", "Hi ", "\U0001F44B\U0001F3FD" },
        { "combining accent", "Caf", "e\u0301" },
        { "Hangul jamo", "\uD55C", "\u1100\u1161\u11A8" },
        { "CJK", "\u6625\u5B63", "\u8BFE" },
        { "ASCII", "term", "s" },
        { "line break", "two", "\r\n" },
    };
    ns::TestEnvironment environment;
    auto window = Window::create({ 0, 0, 320, 480 });
    window->makeKeyAndVisible();
    auto field = TextField::create({ 10, 10, 200, 30 });
    window->addSubview(field);
    tap(window, { 50, 20 });
    ASSERT_TRUE(field->isFirstResponder());
    cg::Point deleteKey = keyOnScreen(*window, Keyboard::Key::Kind::Delete);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        field->setText("");
        ASSERT_TRUE(field->typeText(std::string(c.before) + c.character));
        tap(window, deleteKey);
        EXPECT_EQ(field->text(), c.before);
        // The press before it takes the character before, whole.
        field->setText("");
        ASSERT_TRUE(field->typeText(std::string(c.character) + c.character));
        tap(window, deleteKey);
        tap(window, deleteKey);
        EXPECT_EQ(field->text(), "");
    }
    environment.runUntilIdle();
}

// The return key of a field that takes it only with text shows that it does nothing while the text
// is empty: its word is drawn grey, and black once there is text.
TEST(TextField, TheReturnKeyIsDrawnDisabledWhileItDoesNothing)
{
    ns::TestEnvironment environment;
    auto window = Window::create({ 0, 0, 320, 480 });
    window->makeKeyAndVisible();
    auto field = TextField::create({ 10, 10, 200, 30 });
    window->addSubview(field);
    field->setEnablesReturnKeyAutomatically(true);
    tap(window, { 50, 20 });
    ASSERT_TRUE(field->isFirstResponder());
    // The darkest pixel of the return key: its word's ink.
    auto darkestOfTheReturnKey = [] {
        cg::Rect frame { 0, 0, 320, 216 };
        auto pixels = cg::BitmapContext::create(frame.size, 2);
        Keyboard::draw(*pixels, frame);
        cg::Rect key;
        for (auto& candidate : Keyboard::keys(frame)) {
            if (candidate.kind == Keyboard::Key::Kind::Return)
                key = candidate.frame;
        }
        double darkest = 255;
        for (double y = key.minY() + 2; y < key.maxY() - 2; y += 0.5) {
            for (double x = key.minX() + 2; x < key.maxX() - 2; x += 0.5) {
                uint32_t pixel = pixels->pixelAt(uint32_t(x * 2), uint32_t(y * 2));
                darkest = std::min(
                    darkest, 0.3 * ((pixel >> 16) & 0xff) + 0.59 * ((pixel >> 8) & 0xff) + 0.11 * (pixel & 0xff));
            }
        }
        return darkest;
    };
    double empty = darkestOfTheReturnKey();
    field->typeText("a");
    double withText = darkestOfTheReturnKey();
    EXPECT_LT(withText, 60) << "black while return acts";
    EXPECT_GT(empty, 100) << "grey while it does nothing";
    field->setEnablesReturnKeyAutomatically(false);
    field->deleteBackward();
    EXPECT_LT(darkestOfTheReturnKey(), 60) << "a field that always takes return";
    field->resignFirstResponder();
    environment.runUntilIdle();
}

// The keyboard's word keys speak the device's language, as the platform's own words do, and a finger
// on them still types a space and presses return.
TEST(TextField, TheKeyboardsWordKeysSpeakTheDevicesLanguage)
{
    struct Case {
        const char* language;
        const char* space;
        const char* returnKey;
    };
    const Case cases[] = {
        { "en", "space", "return" },
        { "zh-Hans", "空格", "换行" },
    };
    cg::Rect frame { 0, 0, 320, 216 };
    std::vector<std::vector<uint32_t>> drawnWordKeys;
    for (auto& c : cases) {
        SCOPED_TRACE(c.language);
        test::RegionGuard region;
        ns::Bundle::setPreferredLanguages({ c.language });
        ns::TestEnvironment environment;
        auto window = Window::create({ 0, 0, 320, 480 });
        window->makeKeyAndVisible();
        auto field = TextField::create({ 10, 10, 200, 30 });
        window->addSubview(field);
        tap(window, { 50, 20 });
        ASSERT_TRUE(field->isFirstResponder());
        auto pixels = cg::BitmapContext::create(frame.size, 2);
        Keyboard::draw(*pixels, frame);
        std::vector<uint32_t> drawn;
        for (auto& key : Keyboard::keys(frame)) {
            if (key.kind != Keyboard::Key::Kind::Space && key.kind != Keyboard::Key::Kind::Return)
                continue;
            EXPECT_EQ(key.label, key.kind == Keyboard::Key::Kind::Space ? c.space : c.returnKey);
            for (double y = key.frame.minY(); y < key.frame.maxY(); y += 0.5) {
                for (double x = key.frame.minX(); x < key.frame.maxX(); x += 0.5)
                    drawn.push_back(pixels->pixelAt(uint32_t(x * 2), uint32_t(y * 2)));
            }
        }
        drawnWordKeys.push_back(std::move(drawn));
        int returns = 0;
        field->addTarget(
            nullptr, [&returns](Control&) { ++returns; }, ControlEventEditingDidEndOnExit);
        tap(window, keyOnScreen(*window, Keyboard::Key::Kind::Space));
        EXPECT_EQ(field->text(), " ");
        tap(window, keyOnScreen(*window, Keyboard::Key::Kind::Return));
        EXPECT_EQ(returns, 1);
        environment.runUntilIdle();
    }
    ASSERT_EQ(drawnWordKeys.size(), 2u);
    EXPECT_NE(drawnWordKeys[0], drawnWordKeys[1]) << "the Chinese keyboard is drawn with the English words";
}

// The clear button shows in the field's own mode, drawn at its right end; a tap on it asks the
// delegate, which may refuse or take the clearing over, and begins no editing.
TEST(TextField, TheClearButtonShowsInItsModeAndATapOnItAsksTheDelegate)
{
    struct ClearDelegate : TextFieldDelegate {
        bool answer = true;
        int asked = 0;
        bool textFieldShouldClear(TextField&) override
        {
            ++asked;
            return answer;
        }
    };
    struct Case {
        const char* name;
        TextFieldViewMode mode;
        bool editing;
        bool delegateAgrees;
        bool shown;
    };
    for (const Case& c : {
             Case { "never", TextFieldViewMode::Never, true, true, false },
             Case { "while_editing", TextFieldViewMode::WhileEditing, true, true, true },
             Case { "while_editing_idle", TextFieldViewMode::WhileEditing, false, true, false },
             Case { "unless_editing", TextFieldViewMode::UnlessEditing, false, true, true },
             Case { "unless_editing_editing", TextFieldViewMode::UnlessEditing, true, true, false },
             Case { "always", TextFieldViewMode::Always, false, true, true },
             Case { "always_refused", TextFieldViewMode::Always, false, false, true },
         }) {
        SCOPED_TRACE(c.name);
        ns::TestEnvironment environment;
        auto window = Window::create({ 0, 0, 320, 480 });
        window->setBackgroundColor(cg::Color::whiteColor());
        window->makeKeyAndVisible();
        auto field = TextField::create({ 10, 10, 200, 30 });
        window->addSubview(field);
        auto delegate = std::make_shared<ClearDelegate>();
        delegate->answer = c.delegateAgrees;
        field->setDelegate(delegate);
        field->setClearButtonMode(c.mode);
        field->setText("Room B");
        if (c.editing)
            field->becomeFirstResponder();

        // The button's place: the last points of the field, a disc a little above its middle.
        cg::Point button { 10 + 200 - TextField::ClearButtonWidth / 2, 25 };
        auto picture = window->snapshot(1);
        uint32_t pixel = picture->pixelAt(uint32_t(button.x), uint32_t(button.y - 6));
        bool drawn = (pixel & 0xff) < 230;
        EXPECT_EQ(drawn, c.shown) << std::hex << pixel;

        tap(window, button);
        environment.runUntilIdle();
        EXPECT_EQ(delegate->asked, c.shown ? 1 : 0);
        EXPECT_EQ(field->text(), c.shown && c.delegateAgrees ? "" : "Room B");
        // A tap on a shown button does only that; elsewhere it is a tap on the field.
        EXPECT_EQ(field->isEditing(), c.editing || !c.shown);
        field->resignFirstResponder();
        environment.runUntilIdle();
    }
}

// A one-line field too narrow for its text: at rest the text ends in an ellipsis at the field's end;
// while it edits, the text scrolls so that its end, where the caret is, shows.
TEST(TextField, ALongTextEndsInAnEllipsisAtRestAndShowsItsEndWhileEditing)
{
    ns::TestEnvironment environment;
    auto window = Window::create({ 0, 0, 320, 480 });
    window->setBackgroundColor(cg::Color::whiteColor());
    window->makeKeyAndVisible();
    auto field = TextField::create({ 10, 10, 200, 30 });
    window->addSubview(field);
    // The columns of the field that hold ink.
    auto ink = [&] {
        auto picture = window->snapshot(1);
        std::vector<bool> columns(200);
        for (uint32_t x = 0; x < 200; ++x) {
            for (uint32_t y = 10; y < 40; ++y)
                columns[x] = columns[x] || (picture->pixelAt(10 + x, y) & 0xff) < 128;
        }
        return columns;
    };
    auto lastInk = [](const std::vector<bool>& columns) {
        for (size_t x = columns.size(); x > 0; --x) {
            if (columns[x - 1])
                return int(x - 1);
        }
        return -1;
    };
    // The words wrap nowhere inside the field: only an ellipsis fills the line to its end.
    field->setText("Thesis defence longwordthatgoesbeyondtheend");
    auto atRest = ink();
    EXPECT_GT(lastInk(atRest), 200 - 30) << "the line is filled to the end, the ellipsis last";

    field->becomeFirstResponder();
    auto endOf = [&](const std::string& text) {
        field->setText(text);
        auto columns = ink();
        return std::vector<bool>(columns.begin() + 120, columns.end());
    };
    auto first = endOf("Aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa ends with a long name");
    auto second = endOf("Bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb ends with a long name");
    EXPECT_EQ(first, second) << "two texts that end alike show alike at the end";
    EXPECT_GT(lastInk(ink()), 200 - 12) << "the last character at the field's end";
    auto third = endOf("Aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa ends with another");
    EXPECT_NE(first, third);
    field->resignFirstResponder();
    environment.runUntilIdle();
}

namespace {

// Remembers the touches that came to it.
class TouchLog : public View {
public:
    static std::shared_ptr<TouchLog> create(const cg::Rect& frame) { return make<TouchLog>(frame); }
    void touchesBegan(const TouchSet&, Event&) override { phases.push_back("began"); }
    void touchesEnded(const TouchSet&, Event&) override { phases.push_back("ended"); }
    void touchesCancelled(const TouchSet&, Event&) override { phases.push_back("cancelled"); }
    std::vector<std::string> phases;

protected:
    friend class View;
    using View::View;
};

} // namespace

// A disabled control lets a touch go on to what it lies on, as if it were not there; an enabled one
// keeps it.
TEST(Control, ADisabledControlPassesTheTouchToWhatItLiesOn)
{
    struct Case {
        const char* name;
        std::shared_ptr<Control> (*make)();
    };
    for (const Case& c : {
             Case { "text_field",
                 [] {
                     return std::shared_ptr<Control>(TextField::create({ 10, 10, 100, 30 }));
                 } },
             Case { "switch",
                 [] {
                     return std::shared_ptr<Control>(Switch::create({ 10, 10, 1, 1 }));
                 } },
             Case { "button",
                 [] {
                     return std::shared_ptr<Control>(Button::create({ 10, 10, 100, 30 }));
                 } },
         }) {
        for (bool enabled : { false, true }) {
            SCOPED_TRACE(std::string(c.name) + (enabled ? " enabled" : " disabled"));
            ns::TestEnvironment environment;
            auto window = Window::create({ 0, 0, 320, 480 });
            window->makeKeyAndVisible();
            auto row = TouchLog::create({ 0, 100, 320, 50 });
            window->addSubview(row);
            auto control = c.make();
            control->setEnabled(enabled);
            row->addSubview(control);
            int actions = 0;
            control->addTarget(
                nullptr, [&actions](Control&) { ++actions; }, ControlEventTouchDown | ControlEventTouchUpInside);
            tap(window, { 20, 120 });
            environment.runUntilIdle();
            std::vector<std::string> passedOn;
            if (!enabled)
                passedOn = { "began", "ended" };
            EXPECT_EQ(row->phases, passedOn);
            EXPECT_EQ(actions, enabled ? 2 : 0);
            if (auto* field = dynamic_cast<TextField*>(control.get())) {
                EXPECT_EQ(field->isEditing(), enabled);
            }
            TextField* responder = TextField::firstResponder();
            if (responder)
                responder->resignFirstResponder();
            environment.runUntilIdle();
        }
    }
}
