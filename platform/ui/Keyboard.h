#pragma once

#include "cg/Geometry.h"
#include "ui/InterfaceOrientation.h"

#include <memory>

namespace cg {
class Context;
}

namespace ns {
class Dictionary;
}

namespace ui {

class TextField;
class View;
class ViewController;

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
    // A picture of the keyboard filling `frame`, for pictures of the screen: the system draws the
    // keyboard over the application's windows.
    static void draw(cg::Context&, const cg::Rect& frame);

    // The interface turned from `previous` (the application calls it). A shown keyboard announces
    // its new frame on a later turn of the main run loop, once the windows have taken the turned
    // size.
    static void interfaceDidTurn(InterfaceOrientation previous);

private:
    friend class TextField;
    friend class ViewController;
    static void show();
    static void hide();
    // The editing ended and `sheet` keeps the keyboard up.
    static void holdForSheet(const std::shared_ptr<ViewController>& sheet);
    // `controller` was dismissed: the keyboard goes when that sheet held it, or when nothing holds it.
    static void controllerWasDismissed(const ViewController&);
};

} // namespace ui
