#pragma once

#include "cg/Geometry.h"
#include "ui/InterfaceOrientation.h"

#include <memory>
#include <string>
#include <vector>

namespace cg {
class Context;
}

namespace ns {
class Dictionary;
}

namespace ui {

class TextField;
class TouchSequence;
class View;
class ViewController;
class Window;

// The keyboard of the device: shown while a text field or view is the first responder (a form sheet
// whose controller keeps it holds it up after the editing ends, until the sheet goes). Showing and
// hiding post the will- notification at once and the did- one when the keyboard's animation ends,
// each with the begin and end frames and the duration in the user info.
//
// The keyboard lies along the foot of the screen as the interface is turned, and its frames are in
// the coordinates of that turned screen, which the application's windows take when they turn. When
// the interface turns while it is up, it announces its new frame with the show notifications again.
class Keyboard {
public:
    static constexpr const char* WillShowNotification = "UIKeyboardWillShowNotification";
    static constexpr const char* DidShowNotification = "UIKeyboardDidShowNotification";
    static constexpr const char* WillHideNotification = "UIKeyboardWillHideNotification";
    static constexpr const char* DidHideNotification = "UIKeyboardDidHideNotification";
    static constexpr const char* FrameBeginKey = "UIKeyboardFrameBeginUserInfoKey";
    static constexpr const char* FrameEndKey = "UIKeyboardFrameEndUserInfoKey";
    static constexpr const char* AnimationDurationKey = "UIKeyboardAnimationDurationUserInfoKey";
    static constexpr double AnimationDuration = 0.25;
    // The height while the interface stands upright.
    static constexpr double Height = 216;

    // The height while the interface lies on its side, which the device sets when it configures the
    // screen (until then a phone's).
    static double landscapeHeight();
    static void setLandscapeHeight(double);
    // The height for the interface's orientation now.
    static double height();

    static bool isVisible();
    // The shown keyboard's frame in the turned screen (empty when hidden).
    static cg::Rect frame();
    // Reads a frame of the notification's user info.
    static cg::Rect frameFromUserInfo(const ns::Dictionary&, const char* key);
    // The top of a keyboard of `height` along the foot of the view's window, in the view's
    // coordinates.
    static double topInView(const View&, double height);
    // The shown keyboard's frame in `window`'s coordinates, along its foot (empty when hidden).
    static cg::Rect frameInWindow(const Window&);
    // A picture of the keyboard filling `frame`, for pictures of the screen: the system draws the
    // keyboard over the application's windows.
    static void draw(cg::Context&, const cg::Rect& frame);

    // The keys of a keyboard filling `frame`, as drawn and as a finger finds them. Characters go in
    // when the finger lifts on their key; delete erases the character before the caret when it goes
    // down and again and again while it is held; return is pressed when the finger lifts on it.
    struct Key {
        enum class Kind { Character, Shift, Delete, Numbers, Space, Return };
        Kind kind;
        std::string label;
        cg::Rect frame;
    };
    static std::vector<Key> keys(const cg::Rect& frame);
    // Whether return does anything now: not while the edited text is empty and its field enables
    // the key only with text.
    static bool isReturnKeyEnabled();
    // A held delete key erases again after this delay, and then at this interval.
    static constexpr double DeleteRepeatDelay = 0.5;
    static constexpr double DeleteRepeatInterval = 0.1;

    // The interface turned from `previous` (the application calls it). A shown keyboard announces
    // its new frame on a later turn of the main run loop, once the windows have taken the turned
    // size.
    static void interfaceDidTurn(InterfaceOrientation previous);

private:
    friend class TextField;
    friend class TouchSequence;
    friend class ViewController;
    // A finger on the keyboard (points in the keyboard's frame's coordinates, that frame given).
    static void touchBegan(const cg::Rect& frame, cg::Point);
    static void touchMoved(cg::Point);
    static void touchEnded(cg::Point);
    static void touchCancelled();
    static void show();
    static void hide();
    // The editing ended and `sheet` keeps the keyboard up.
    static void holdForSheet(const std::shared_ptr<ViewController>& sheet);
    // `controller` was dismissed: the keyboard goes when that sheet held it, or when nothing holds it.
    static void controllerWasDismissed(const ViewController&);
};

} // namespace ui
