#pragma once

#include "ui/View.h"

#include <memory>
#include <vector>

namespace cg {
class BitmapContext;
class Image;
} // namespace cg

namespace ui {

class Touch;

inline constexpr double WindowLevelNormal = 0;
inline constexpr double WindowLevelAlert = 2000;
inline constexpr double WindowLevelStatusBar = 1000;

// The root of a view tree on the screen. Every window the application makes is listed by the
// application (windows()); visible windows stack by level, and one of them is the key window.
// Windows never rotate: rotation is their root views' business.
class Window : public View {
public:
    // A window as large as the main screen unless a frame is given.
    static std::shared_ptr<Window> create();
    static std::shared_ptr<Window> create(const cg::Rect& frame);
    ~Window() override;

    double windowLevel() const { return m_level; }
    void setWindowLevel(double level) { m_level = level; }
    void makeKeyAndVisible();
    void makeKeyWindow();
    bool isKeyWindow() const;
    static std::shared_ptr<Window> keyWindow();
    // The application's live windows, lowest level first (equal levels in order of creation).
    static std::vector<std::shared_ptr<Window>> windows();

    // Delivers one touch phase: a beginning touch is hit-tested to find its view, later phases go
    // to the same view. Used by TouchSequence.
    void sendTouch(Touch&);

    // Brings the window's kept picture at `scale` (the screen's when 0) up to date after a layout
    // pass: the first time, or at a new scale or size, it is drawn whole; afterwards only where
    // layers changed (their old and new places) is drawn again, giving the pixels drawing it whole
    // would give.
    void display(double scale = 0);
    // The window's picture at `scale` (the screen's when 0), as display() leaves it.
    std::shared_ptr<cg::Image> snapshot(double scale = 0);
    // Every visible window, by level, as the screen shows them, with the keyboard when it is up. The
    // picture is of the turned screen once a window has taken its size.
    static std::shared_ptr<cg::Image> screenSnapshot(double scale = 0);

    std::string className() const override { return "UIWindow"; }

protected:
    friend class View;
    friend class TouchSequence;
    explicit Window(const cg::Rect& frame);
    void didCreate() override;

private:
    // The touched view hears a touch held back by a scroll view begin now.
    void beginDelayedTouch(Touch&);
    static void stopTouchDelay(Touch&);

    double m_level { WindowLevelNormal };
    std::unique_ptr<cg::BitmapContext> m_picture;
};

} // namespace ui
