/*
 * Keeps the state of the one on-screen keyboard: whether it is up, where it lies, which key a
 * finger holds and what observers hear. Showing and hiding set a flag, bump a change counter, move
 * the form sheets and then announce the frames; a turn bumps the counter at once and does the rest
 * later on the main run loop. Drawing and touch handling both take their geometry from keys(), so
 * a key is hit where it is seen. Presses go to the text field that is first responder at that
 * moment. The state lives in unguarded globals, so calls belong on the main thread.
 */
#include "ui/Keyboard.h"

#include "cg/Context.h"
#include "cg/Path.h"
#include "cg/Text.h"
#include "ns/Clock.h"
#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"
#include "ns/Timer.h"
#include "ns/Value.h"
#include "ui/Application.h"
#include "ui/LocalizedStrings.h"
#include "ui/Screen.h"
#include "ui/ScrollView.h"
#include "ui/TextField.h"
#include "ui/ViewController.h"
#include "ui/Window.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

namespace ui {

namespace {

    // Guards: nothing; main thread only, like the keyboard.
    bool g_keyboardVisible = false;
    // Bumped by every show, hide and turn, so that a notification of a superseded change is dropped.
    unsigned g_keyboardChange = 0;
    double g_landscapeHeight = 162;
    // The form sheet that keeps the keyboard up after its editing ended, while no field edits.
    std::weak_ptr<ViewController> g_holdingSheet;

    InterfaceOrientation interfaceOrientation() { return Application::sharedApplication().statusBarOrientation(); }

    double heightFor(InterfaceOrientation orientation)
    {
        return isLandscape(orientation) ? g_landscapeHeight : Keyboard::Height;
    }

    cg::Rect shownFrame(InterfaceOrientation orientation)
    {
        cg::Rect screen = Screen::mainScreen().boundsForInterfaceOrientation(orientation);
        double height = heightFor(orientation);
        return { 0, screen.height() - height, screen.width(), height };
    }

    // The shown frame moved down by its own height, just past the foot of the screen. Upright on a
    // 320 by 480 screen, the shown frame is at y 264 and the hidden one at y 480, both 320 by 216.
    cg::Rect hiddenFrame(InterfaceOrientation orientation)
    {
        cg::Rect screen = Screen::mainScreen().boundsForInterfaceOrientation(orientation);
        return { 0, screen.height(), screen.width(), heightFor(orientation) };
    }

    ns::Value rectValue(const cg::Rect& rect)
    {
        ns::Dictionary dictionary;
        dictionary.set("x", rect.x());
        dictionary.set("y", rect.y());
        dictionary.set("width", rect.width());
        dictionary.set("height", rect.height());
        return dictionary;
    }

    // Callers bump g_keyboardChange before this, because the timer below compares against the
    // count it finds here. The frames are packed into the user info once, so the will- and did-
    // notifications carry the same values.
    void announce(const char* will, const char* did, const cg::Rect& begin, const cg::Rect& end)
    {
        ns::Dictionary info;
        info.set(Keyboard::FrameBeginKey, rectValue(begin));
        info.set(Keyboard::FrameEndKey, rectValue(end));
        info.set(Keyboard::AnimationDurationKey, Keyboard::AnimationDuration);
        ns::NotificationCenter::defaultCenter().post(will, {}, info);
        unsigned change = g_keyboardChange;
        // A change within the animation's time silences the earlier did- notification. If a show
        // at 0 s is followed by a hide at 0.1 s, the timer due at 0.25 s finds a newer count and
        // posts nothing, and the hide's own timer posts at 0.35 s.
        ns::Timer::scheduled(Keyboard::AnimationDuration, ns::Timer::Repeats::No, [did, info, change](ns::Timer&) {
            if (change == g_keyboardChange)
                ns::NotificationCenter::defaultCenter().post(did, {}, info);
        });
    }

} // namespace

double Keyboard::landscapeHeight() { return g_landscapeHeight; }

// Just stores the number: a keyboard that is already up is not announced again, and the new height
// is used from the next time a frame is computed.
void Keyboard::setLandscapeHeight(double height) { g_landscapeHeight = height; }

double Keyboard::height() { return heightFor(interfaceOrientation()); }

bool Keyboard::isVisible() { return g_keyboardVisible; }

cg::Rect Keyboard::frame() { return g_keyboardVisible ? shownFrame(interfaceOrientation()) : cg::Rect {}; }

// Measures from the foot of the window, or of the turned screen while the view is in no window,
// then converts from window coordinates. In a window 480 high, a keyboard of 216 has its top at
// 264 before the conversion.
double Keyboard::topInView(const View& view, double height)
{
    auto window = view.window();
    double windowHeight = window ? window->bounds().height()
                                 : Screen::mainScreen().boundsForInterfaceOrientation(interfaceOrientation()).height();
    return view.convertPointFrom({ 0, windowHeight - height }, nullptr).y;
}

cg::Rect Keyboard::frameFromUserInfo(const ns::Dictionary& info, const char* key)
{
    // Reads back what rectValue() packed; a missing or differently typed entry gives an empty
    // rectangle instead of an error.
    const ns::Value& value = info[key];
    if (!value.isDictionary())
        return {};
    auto& d = value.dictionary();
    return { d["x"].doubleValue(), d["y"].doubleValue(), d["width"].doubleValue(), d["height"].doubleValue() };
}

cg::Rect Keyboard::frameInWindow(const Window& window)
{
    if (!g_keyboardVisible)
        return {};
    double height = Keyboard::height();
    return { window.bounds().x(), topInView(window, height), window.bounds().width(), height };
}

std::vector<Keyboard::Key> Keyboard::keys(const cg::Rect& frame)
{
    // Three rows of letters, then the row of the number key, the space bar and return; the widths
    // follow the frame, so a turned screen gets a wider keyboard.
    static const char* const kLetters[] = { "qwertyuiop", "asdfghjkl", "zxcvbnm" };
    constexpr double kGap = 6;
    // Ten keys and eleven gaps fill the width, four rows and five gaps the height. A frame of 320
    // by 216 gives keys of (320 - 66) / 10 = 25.4 by (216 - 30) / 4 = 46.5.
    double keyWidth = (frame.width() - kGap * 11) / 10;
    double keyHeight = (frame.height() - kGap * 5) / 4;
    std::vector<Key> keys;
    for (size_t row = 0; row < std::size(kLetters); ++row) {
        std::string letters = kLetters[row];
        double y = frame.y() + kGap + row * (keyHeight + kGap);
        // Centres the row. The last letter has no gap after it, hence the one kGap added back: at
        // 320 wide the ten-letter row starts at 6, the nine-letter row at 21.7 and the
        // seven-letter row at 53.1, which leaves room for shift, ending at 39.02.
        double x = frame.x() + (frame.width() - letters.size() * (keyWidth + kGap) + kGap) / 2;
        for (char letter : letters) {
            keys.push_back({ Key::Kind::Character, std::string(1, letter), { x, y, keyWidth, keyHeight } });
            x += keyWidth + kGap;
        }
        if (row == 2) {
            double side = keyWidth * 1.3;
            keys.push_back({ Key::Kind::Shift, "\u21E7", { frame.x() + kGap, y, side, keyHeight } });
            keys.push_back({ Key::Kind::Delete, "\u232B", { frame.maxX() - kGap - side, y, side, keyHeight } });
        }
    }
    double y = frame.y() + kGap + 3 * (keyHeight + kGap);
    double side = keyWidth * 2.5;
    keys.push_back({ Key::Kind::Numbers, "123", { frame.x() + kGap, y, side, keyHeight } });
    // The word keys speak the device's language, as the platform's other words do.
    keys.push_back(
        { Key::Kind::Return, localizedString("return"), { frame.maxX() - kGap - side, y, side, keyHeight } });
    // Space takes what the two side keys and four gaps leave. At 320 wide the side keys are 63.5,
    // so it runs from 75.5 to 244.5 and return starts one gap later, at 250.5.
    keys.push_back({ Key::Kind::Space, localizedString("space"),
        { frame.x() + 2 * kGap + side, y, frame.width() - 4 * kGap - 2 * side, keyHeight } });
    return keys;
}

bool Keyboard::isReturnKeyEnabled()
{
    auto* editing = TextField::firstResponder();
    return !editing || !editing->enablesReturnKeyAutomatically() || !editing->text().empty();
}

void Keyboard::draw(cg::Context& context, const cg::Rect& frame)
{
    auto* editing = TextField::firstResponder();
    bool dark = editing && editing->keyboardAppearance() == KeyboardAppearance::Dark;
    context.saveState();
    context.clipToRect(frame);
    context.setFillColor(dark ? cg::Color(0.17, 0.17, 0.18, 1) : cg::Color(0.82, 0.84, 0.86, 1));
    context.fillRect(frame);
    cg::TextStyle style;
    style.alignment = cg::TextAlignment::Center;
    style.numberOfLines = 1;
    cg::Color letterFace = dark ? cg::Color(0.35, 0.35, 0.36, 1) : cg::Color::whiteColor();
    cg::Color functionFace = dark ? cg::Color(0.26, 0.26, 0.27, 1) : cg::Color(0.68, 0.7, 0.74, 1);
    cg::Color labelColor = dark ? cg::Color::whiteColor() : cg::Color::black();
    // A key that does nothing now keeps its place and face, its word greyed out.
    cg::Color disabledLabelColor = dark ? cg::Color(0.5, 0.5, 0.51, 1) : cg::Color(0.5, 0.52, 0.55, 1);
    bool returnEnabled = isReturnKeyEnabled();
    for (auto& key : keys(frame)) {
        const cg::Rect& rect = key.frame;
        bool letterLike = key.kind == Key::Kind::Character || key.kind == Key::Kind::Space;
        context.setFillColor(dark ? cg::Color(0.05, 0.05, 0.05, 1) : cg::Color(0.55, 0.57, 0.6, 1));
        // The darker shape goes down first and one point lower, so that the face painted over it
        // leaves a thin edge showing along the bottom.
        context.fillPath(cg::Path::roundedRect({ rect.x(), rect.y() + 1, rect.width(), rect.height() }, 5));
        context.setFillColor(letterLike ? letterFace : functionFace);
        context.fillPath(cg::Path::roundedRect(rect, 5));
        context.setFillColor(key.kind == Key::Kind::Return && !returnEnabled ? disabledLabelColor : labelColor);
        // Words (space, return) in a smaller face than letters, so that they fit their keys.
        style.font = cg::Font::systemFont(std::min(key.label.size() > 3 ? 16.0 : 22.0, rect.height() * 0.5));
        double textHeight = cg::sizeOfText(key.label, style, { rect.width(), rect.height() }).height;
        context.drawText(
            key.label, { rect.x(), rect.y() + (rect.height() - textHeight) / 2, rect.width(), textHeight }, style);
    }
    context.restoreState();
}

namespace {

    // The finger on the keyboard, and the key it went down on.
    struct KeyTouch {
        Keyboard::Key key;
        bool inside { true };
        std::shared_ptr<ns::Timer> repeat;
    };
    // Guards: nothing; main thread only, like the keyboard.
    std::optional<KeyTouch> g_keyTouch;

    void stopRepeating()
    {
        if (g_keyTouch && g_keyTouch->repeat) {
            g_keyTouch->repeat->invalidate();
            g_keyTouch->repeat = nullptr;
        }
    }

    void pressDelete()
    {
        if (auto* field = TextField::firstResponder())
            field->deleteBackward();
    }

} // namespace

void Keyboard::touchBegan(const cg::Rect& frame, cg::Point point)
{
    // One finger is tracked at a time: a new touch drops the previous one, stopping its repeat and
    // leaving its character untyped.
    touchCancelled();
    auto all = keys(frame);
    auto key = std::find_if(all.begin(), all.end(), [&](const Key& key) { return key.frame.contains(point); });
    // A point in a gap between keys hits nothing. g_keyTouch then stays empty, and the later move
    // and end return at once.
    if (key == all.end())
        return;
    // The key is copied because the list is local, so the finger is judged against the frame the
    // key had when it went down.
    g_keyTouch = KeyTouch { *key, true, nullptr };
    if (key->kind != Key::Kind::Delete)
        return;
    pressDelete();
    // The first erasure has just happened, so the timer starts after the longer delay: a key held
    // for 0.75 s erases at 0, 0.5, 0.6 and 0.7 s. The field is looked up again at each firing,
    // since the first responder may have changed or gone in between.
    auto timer = ns::Timer::createWithFireDate(ns::Clock::current().now() + DeleteRepeatDelay, DeleteRepeatInterval,
        ns::Timer::Repeats::Yes, [](ns::Timer& timer) {
            // The keyboard went, or nothing is left to erase: the key has nothing more to do.
            auto* field = TextField::firstResponder();
            if (!field || field->text().empty()) {
                timer.invalidate();
                return;
            }
            field->deleteBackward();
        });
    ns::RunLoop::main()->addTimer(timer, ns::RunLoopCommonModes);
    g_keyTouch->repeat = std::move(timer);
}

void Keyboard::touchMoved(cg::Point point)
{
    if (!g_keyTouch)
        return;
    // Sliding back onto the key makes it count again when the finger lifts, but a delete repeat
    // that was stopped is not restarted.
    g_keyTouch->inside = g_keyTouch->key.frame.contains(point);
    // A finger that slides off delete stops erasing.
    if (!g_keyTouch->inside)
        stopRepeating();
}

void Keyboard::touchEnded(cg::Point point)
{
    if (!g_keyTouch)
        return;
    touchMoved(point);
    stopRepeating();
    // The touch is taken out of the global before the field is called, so that whatever the field
    // sets off, such as a new or cancelled touch, cannot change the key being handled.
    KeyTouch touch = std::move(*g_keyTouch);
    g_keyTouch.reset();
    auto* field = TextField::firstResponder();
    if (!touch.inside || !field || !g_keyboardVisible)
        return;
    switch (touch.key.kind) {
    case Key::Kind::Character:
        field->typeText(touch.key.label);
        break;
    case Key::Kind::Space:
        field->typeText(" ");
        break;
    case Key::Kind::Return:
        field->pressReturn();
        break;
    // Delete has already erased in touchBegan(), so lifting the finger must not erase once more.
    case Key::Kind::Delete:
    case Key::Kind::Shift:
    case Key::Kind::Numbers:
        break;
    }
}

void Keyboard::touchCancelled()
{
    stopRepeating();
    g_keyTouch.reset();
}

void Keyboard::show()
{
    // Whatever edits now holds the keyboard, not a sheet.
    g_holdingSheet.reset();
    // When a sheet was holding the keyboard up, the new editing takes it over here without moving
    // it or announcing anything.
    if (g_keyboardVisible)
        return;
    // The flag and the count change before anyone is told, so observers that ask isVisible() or
    // frame() during the will- notification get the new state.
    g_keyboardVisible = true;
    ++g_keyboardChange;
    ViewController::placeFormSheetsForKeyboard(true, AnimationDuration);
    auto orientation = interfaceOrientation();
    announce(WillShowNotification, DidShowNotification, hiddenFrame(orientation), shownFrame(orientation));
}

void Keyboard::hide()
{
    g_holdingSheet.reset();
    if (!g_keyboardVisible)
        return;
    g_keyboardVisible = false;
    ++g_keyboardChange;
    ViewController::placeFormSheetsForKeyboard(false, AnimationDuration);
    auto orientation = interfaceOrientation();
    // Uses shownFrame() and not frame(), which is already empty because the flag was cleared
    // above.
    announce(WillHideNotification, DidHideNotification, shownFrame(orientation), hiddenFrame(orientation));
}

void Keyboard::interfaceDidTurn(InterfaceOrientation previous)
{
    if (!g_keyboardVisible)
        return;
    // Bumping the count now, not in the deferred block, also drops a did- notification still
    // waiting from before the turn. Of two quick turns, the first block finds a newer count and
    // leaves the announcing to the second.
    unsigned change = ++g_keyboardChange;
    // The begin frame is in the previous orientation's coordinates, the end frame in the new
    // one's. Turning a 320 by 480 screen on its side, with the default landscape height, goes from
    // (0, 264, 320, 216) to (0, 158, 480, 162).
    cg::Rect begin = shownFrame(previous);
    ns::RunLoop::main()->perform([change, begin] {
        if (change != g_keyboardChange || !g_keyboardVisible)
            return;
        ViewController::placeFormSheetsForKeyboard(true, AnimationDuration);
        announce(WillShowNotification, DidShowNotification, begin, shownFrame(interfaceOrientation()));
        // Once the screen is laid out for the turned keyboard, the field comes into sight again.
        if (auto* field = TextField::firstResponder(); field && field->window())
            field->window()->layoutIfNeeded();
        ScrollView::scrollFirstResponderIntoView();
    });
}

// The reference is weak, so holding the keyboard does not keep the sheet's controller alive. The
// next show() or hide() clears it.
void Keyboard::holdForSheet(const std::shared_ptr<ViewController>& sheet) { g_holdingSheet = sheet; }

void Keyboard::controllerWasDismissed(const ViewController& controller)
{
    // A field that edits holds the keyboard itself; another sheet may still hold it.
    if (TextField::firstResponder())
        return;
    auto sheet = g_holdingSheet.lock();
    // An expired reference counts as no holder, so the dismissal of another controller hides the
    // keyboard too. If it is already down, hide() just clears the reference.
    if (!sheet || sheet.get() == &controller)
        hide();
}

} // namespace ui
