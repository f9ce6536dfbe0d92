#include "ui/Window.h"

#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "ns/Clock.h"
#include "ui/GestureRecognizer.h"
#include "ui/Layer.h"
#include "ui/Screen.h"
#include "ui/Touch.h"
#include "ui/UIThread.h"

#include <algorithm>

namespace ui {

namespace {

    struct WindowList {
        std::vector<std::weak_ptr<Window>> windows;
        std::weak_ptr<Window> key;
    };

    WindowList& windowList()
    {
        static WindowList* s_list = new WindowList;
        return *s_list;
    }

} // namespace

std::shared_ptr<Window> Window::create() { return create(Screen::mainScreen().bounds()); }

std::shared_ptr<Window> Window::create(const cg::Rect& frame) { return make<Window>(frame); }

Window::Window(const cg::Rect& frame)
    : View(frame)
{
    setHidden(true);
    // Its first picture's pixels are cleared meanwhile.
    cg::BitmapContext::preparePixels(frame.size, Screen::mainScreen().scale());
}

Window::~Window()
{
    std::erase_if(windowList().windows, [](auto& weak) { return weak.expired(); });
}

void Window::didCreate()
{
    // A window is its own tree's window.
    moveToWindow(this);
    windowList().windows.push_back(std::static_pointer_cast<Window>(shared_from_this()));
}

void Window::makeKeyAndVisible()
{
    setHidden(false);
    makeKeyWindow();
}

void Window::makeKeyWindow()
{
    UI_ASSERT_MAIN_THREAD();
    windowList().key = std::static_pointer_cast<Window>(shared_from_this());
}

bool Window::isKeyWindow() const { return windowList().key.lock().get() == this; }

std::shared_ptr<Window> Window::keyWindow() { return windowList().key.lock(); }

std::vector<std::shared_ptr<Window>> Window::windows()
{
    std::vector<std::shared_ptr<Window>> out;
    for (auto& weak : windowList().windows) {
        if (auto window = weak.lock())
            out.push_back(window);
    }
    std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a->windowLevel() < b->windowLevel(); });
    return out;
}

void Window::sendTouch(Touch& touch)
{
    UI_ASSERT_MAIN_THREAD();
    if (touch.m_phase == TouchPhase::Began) {
        touch.m_window = std::static_pointer_cast<Window>(shared_from_this());
        layoutIfNeeded();
        touch.m_view = hitTest(touch.m_location, nullptr);
    }
    auto view = touch.view();
    if (!view)
        return;
    Event event;
    event.m_timestamp = touch.m_timestamp;
    event.m_touches.insert(&touch);
    TouchSet touches { &touch };
    // Gesture recognizers of the view and its ancestors see the touch first. Once one of them takes
    // the touch, the view hears it cancelled (once) and nothing more of it, so that a control or a
    // view tracking the finger lets go of it.
    if (GestureRecognizer::deliverTouch(touch, view)) {
        if (touch.m_viewTracking) {
            touch.m_viewTracking = false;
            TouchPhase phase = touch.m_phase;
            touch.m_phase = TouchPhase::Cancelled;
            view->touchesCancelled(touches, event);
            touch.m_phase = phase;
        }
        return;
    }
    if (touch.m_phase == TouchPhase::Began)
        touch.m_viewTracking = true;
    else if (!touch.m_viewTracking)
        return;
    if (touch.m_phase == TouchPhase::Ended || touch.m_phase == TouchPhase::Cancelled)
        touch.m_viewTracking = false;
    switch (touch.m_phase) {
    case TouchPhase::Began:
        view->touchesBegan(touches, event);
        break;
    case TouchPhase::Moved:
    case TouchPhase::Stationary:
        view->touchesMoved(touches, event);
        break;
    case TouchPhase::Ended:
        view->touchesEnded(touches, event);
        break;
    case TouchPhase::Cancelled:
        view->touchesCancelled(touches, event);
        break;
    }
}

std::shared_ptr<cg::Image> Window::snapshot(double scale)
{
    if (scale <= 0)
        scale = Screen::mainScreen().scale();
    auto context = cg::BitmapContext::create(bounds().size, scale);
    if (!context)
        return nullptr;
    renderInContext(*context);
    return context->takeImage();
}

std::shared_ptr<cg::Image> Window::screenSnapshot(double scale)
{
    if (scale <= 0)
        scale = Screen::mainScreen().scale();
    auto context = cg::BitmapContext::create(Screen::mainScreen().bounds().size, scale, true);
    if (!context)
        return nullptr;
    for (auto& window : windows()) {
        if (window->isHidden())
            continue;
        context->saveState();
        context->concatTransform(window->layer()->transformToSuperlayer());
        window->renderInContext(*context);
        context->restoreState();
    }
    return context->takeImage();
}

cg::Point Touch::locationInView(const View* view) const
{
    if (!view)
        return m_location;
    return view->convertPointFrom(m_location, nullptr);
}

cg::Point Touch::previousLocationInView(const View* view) const
{
    if (!view)
        return m_previousLocation;
    return view->convertPointFrom(m_previousLocation, nullptr);
}

std::unique_ptr<TouchSequence> TouchSequence::begin(const std::shared_ptr<Window>& window, cg::Point point)
{
    auto sequence = std::unique_ptr<TouchSequence>(new TouchSequence);
    sequence->m_window = window;
    sequence->m_touch = std::make_unique<Touch>();
    Touch& touch = *sequence->m_touch;
    touch.m_phase = TouchPhase::Began;
    touch.m_location = touch.m_previousLocation = point;
    touch.m_timestamp = ns::Clock::current().now();
    window->sendTouch(touch);
    return sequence;
}

TouchSequence::~TouchSequence()
{
    if (!m_finished)
        cancel();
}

void TouchSequence::moveTo(cg::Point point)
{
    if (m_finished)
        return;
    Touch& touch = *m_touch;
    touch.m_previousLocation = touch.m_location;
    touch.m_location = point;
    touch.m_phase = TouchPhase::Moved;
    touch.m_timestamp = ns::Clock::current().now();
    m_window->sendTouch(touch);
}

void TouchSequence::end()
{
    if (m_finished)
        return;
    m_finished = true;
    m_touch->m_phase = TouchPhase::Ended;
    m_touch->m_timestamp = ns::Clock::current().now();
    m_window->sendTouch(*m_touch);
}

void TouchSequence::cancel()
{
    if (m_finished)
        return;
    m_finished = true;
    m_touch->m_phase = TouchPhase::Cancelled;
    m_touch->m_timestamp = ns::Clock::current().now();
    m_window->sendTouch(*m_touch);
}

void tap(const std::shared_ptr<Window>& window, cg::Point point) { TouchSequence::begin(window, point)->end(); }

} // namespace ui
