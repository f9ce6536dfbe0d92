#include "ui/Window.h"

#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "ns/Clock.h"
#include "ns/Timer.h"
#include "ui/Application.h"
#include "ui/GestureRecognizer.h"
#include "ui/Keyboard.h"
#include "ui/Layer.h"
#include "ui/Screen.h"
#include "ui/ScrollView.h"
#include "ui/Touch.h"
#include "ui/UIThread.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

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

namespace {

    // Whether a scroll view around `view` may still take the finger for a scroll: its pan has
    // neither begun nor given up.
    bool scrollMayTakeTouch(const View& view)
    {
        for (auto ancestor = view.superview(); ancestor; ancestor = ancestor->superview()) {
            auto scrollView = std::dynamic_pointer_cast<ScrollView>(ancestor);
            auto pan = scrollView && scrollView->delaysContentTouches() ? scrollView->panGestureRecognizer() : nullptr;
            if (pan && pan->isEnabled() && pan->state() == GestureState::Possible)
                return true;
        }
        return false;
    }

} // namespace

void Window::stopTouchDelay(Touch& touch)
{
    touch.m_viewDelayed = false;
    if (touch.m_viewDelayTimer)
        touch.m_viewDelayTimer->invalidate();
    touch.m_viewDelayTimer.reset();
}

void Window::beginDelayedTouch(Touch& touch)
{
    if (!touch.m_viewDelayed)
        return;
    stopTouchDelay(touch);
    auto view = touch.view();
    if (!view)
        return;
    Event event;
    event.m_timestamp = touch.m_timestamp;
    event.m_touches.insert(&touch);
    TouchSet touches { &touch };
    touch.m_viewTracking = true;
    // The view hears the beginning as it happened, where the finger was put down; the phases held
    // back meanwhile follow with where the finger is now.
    TouchPhase phase = touch.m_phase;
    cg::Point location = touch.m_location, previous = touch.m_previousLocation;
    touch.m_phase = TouchPhase::Began;
    touch.m_location = touch.m_previousLocation = touch.m_delayedLocation;
    view->touchesBegan(touches, event);
    touch.m_phase = phase;
    touch.m_location = location;
    touch.m_previousLocation = previous;
}

void Window::sendTouch(Touch& touch)
{
    UI_ASSERT_MAIN_THREAD();
    bool last = touch.m_phase == TouchPhase::Ended || touch.m_phase == TouchPhase::Cancelled;
    if (touch.m_phase == TouchPhase::Began) {
        touch.m_window = std::static_pointer_cast<Window>(shared_from_this());
        layoutIfNeeded();
        touch.m_view = hitTest(touch.m_location, nullptr);
    }
    auto view = touch.view();
    if (!view) {
        stopTouchDelay(touch);
        return;
    }
    Event event;
    event.m_timestamp = touch.m_timestamp;
    event.m_touches.insert(&touch);
    TouchSet touches { &touch };
    // Gesture recognizers of the view and its ancestors see the touch first. Once one of them takes
    // the touch, the view hears it cancelled (once) and nothing more of it, so that a control or a
    // view tracking the finger lets go of it.
    if (GestureRecognizer::deliverTouch(touch, view)) {
        stopTouchDelay(touch);
        if (touch.m_viewTracking) {
            touch.m_viewTracking = false;
            TouchPhase phase = touch.m_phase;
            touch.m_phase = TouchPhase::Cancelled;
            view->touchesCancelled(touches, event);
            touch.m_phase = phase;
        }
        return;
    }
    // Inside a scroll view the view hears a touch begin only once it is known not to be a scroll,
    // so that a drag starting on a control that acts on touch down scrolls and chooses nothing.
    if (touch.m_viewDelayed) {
        if (touch.m_phase == TouchPhase::Cancelled) {
            stopTouchDelay(touch);
            return;
        }
        if (!last && scrollMayTakeTouch(*view))
            return;
        beginDelayedTouch(touch);
    } else if (touch.m_phase == TouchPhase::Began) {
        if (scrollMayTakeTouch(*view)) {
            touch.m_viewDelayed = true;
            touch.m_delayedLocation = touch.m_location;
            std::weak_ptr<View> weak = weak_from_this();
            Touch* held = &touch;
            // The touch outlives its timer: its end or cancellation stops the timer first.
            touch.m_viewDelayTimer
                = ns::Timer::scheduled(ScrollView::ContentTouchDelay, ns::Timer::Repeats::No, [weak, held](ns::Timer&) {
                      if (auto window = std::static_pointer_cast<Window>(weak.lock()))
                          window->beginDelayedTouch(*held);
                  });
            return;
        }
        touch.m_viewTracking = true;
    } else if (!touch.m_viewTracking) {
        return;
    }
    if (last)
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

namespace {

    // Rectangles of whole pixels covering `area` (root space, points), within the picture.
    cg::Rect pixelsOf(const cg::Rect& area, double scale, const cg::BitmapContext& picture)
    {
        double left = std::max(0.0, std::floor(area.minX() * scale));
        double top = std::max(0.0, std::floor(area.minY() * scale));
        double right = std::min(double(picture.pixelWidth()), std::ceil(area.maxX() * scale));
        double bottom = std::min(double(picture.pixelHeight()), std::ceil(area.maxY() * scale));
        if (right <= left || bottom <= top)
            return {};
        return { left, top, right - left, bottom - top };
    }

    // A few rectangles covering the damage: those that meet, or cost no more drawn together than
    // apart, are drawn as one.
    std::vector<cg::Rect> coalesced(std::vector<cg::Rect> rects)
    {
        auto area = [](const cg::Rect& r) { return r.width() * r.height(); };
        bool merged = true;
        while (merged) {
            merged = false;
            for (size_t i = 0; i < rects.size() && !merged; ++i) {
                for (size_t j = i + 1; j < rects.size(); ++j) {
                    cg::Rect both = rects[i].united(rects[j]);
                    if (rects[i].intersects(rects[j]) || area(both) <= area(rects[i]) + area(rects[j])) {
                        rects[i] = both;
                        rects.erase(rects.begin() + ptrdiff_t(j));
                        merged = true;
                        break;
                    }
                }
            }
        }
        // Past a handful, one rectangle round them all.
        if (rects.size() > 8) {
            cg::Rect all = rects.front();
            for (auto& rect : rects)
                all = all.united(rect);
            rects = { all };
        }
        return rects;
    }

    bool checksRedraws()
    {
        static const bool checks = [] {
            const char* value = std::getenv("VELTRANE_CHECK_REDRAW");
            return value && *value && std::string(value) != "0";
        }();
        return checks;
    }

} // namespace

void Window::display(double scale)
{
    UI_ASSERT_MAIN_THREAD();
    if (scale <= 0)
        scale = Screen::mainScreen().scale();
    markViewsRedrawnOnEveryDisplay(this);
    layoutIfNeeded();
    Layer& root = *layer();
    cg::Rect rootSpace { 0, 0, bounds().width(), bounds().height() };
    auto toRoot = cg::AffineTransform::translation(-bounds().x(), -bounds().y());
    // The window drawn skipping the layers whose subtree draws nowhere in `area` (root space).
    auto drawWithin = [&](const cg::Rect& area) {
        Layer::setRedrawArea(&root, &area);
        root.renderInContext(*m_picture);
        Layer::setRedrawArea(nullptr, nullptr);
    };
    bool whole
        = !m_picture || m_picture->scale() != scale || m_picture->size() != bounds().size || !m_picture->pixelWidth();
    if (whole) {
        m_picture = cg::BitmapContext::create(bounds().size, scale);
        if (!m_picture)
            return;
        root.refreshExtent(toRoot, rootSpace, true, nullptr, true);
        // Layers that draw nowhere in the window (scrolled out of a clipping view) are skipped.
        drawWithin(rootSpace);
    }
    // Drawing may lay out and change layers again (some views settle their subviews only when
    // drawn): what it changed is drawn again at once, a few rounds at most.
    for (int round = 0; round < 4; ++round) {
        std::vector<cg::Rect> damage;
        root.refreshExtent(toRoot, rootSpace, false, &damage, true);
        std::vector<cg::Rect> pixels;
        for (auto& area : damage) {
            if (auto rect = pixelsOf(area, scale, *m_picture); !rect.isEmpty())
                pixels.push_back(rect);
        }
        if (pixels.empty())
            break;
        for (auto& rect : coalesced(std::move(pixels))) {
            cg::Rect area { rect.x() / scale, rect.y() / scale, rect.width() / scale, rect.height() / scale };
            m_picture->beginRedraw(rect);
            drawWithin(area);
            m_picture->endRedraw();
        }
    }
    if (checksRedraws()) {
        // Every kept picture against the same window drawn whole.
        auto fresh = cg::BitmapContext::create(bounds().size, scale);
        root.renderInContext(*fresh);
        auto kept = m_picture->makeImage(), drawn = fresh->takeImage();
        if (kept->pixels() != drawn->pixels()) {
            uint32_t w = kept->pixelWidth(), h = kept->pixelHeight();
            uint32_t x0 = w, y0 = h, x1 = 0, y1 = 0;
            for (uint32_t y = 0; y < h; ++y) {
                for (uint32_t x = 0; x < w; ++x) {
                    if (kept->pixels()[size_t(y) * w + x] != drawn->pixels()[size_t(y) * w + x]) {
                        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
                    }
                }
            }
            std::fprintf(stderr,
                "display: the kept picture differs from the window drawn whole in pixels %u,%u to %u,%u\n", x0, y0, x1,
                y1);
            std::fprintf(stderr, "%s", recursiveDescription().c_str());
            std::abort();
        }
    }
}

std::shared_ptr<cg::Image> Window::snapshot(double scale)
{
    display(scale);
    return m_picture ? m_picture->makeImage() : nullptr;
}

std::shared_ptr<cg::Image> Window::screenSnapshot(double scale)
{
    if (scale <= 0)
        scale = Screen::mainScreen().scale();
    // The screen as the windows lie on it: turned once they have taken the turned screen's size, and
    // upright while they stay upright and turn their content themselves.
    auto& screen = Screen::mainScreen();
    cg::Size size = screen.bounds().size;
    cg::Size turned
        = screen.boundsForInterfaceOrientation(Application::sharedApplication().statusBarOrientation()).size;
    auto shown = windows();
    if (std::any_of(shown.begin(), shown.end(),
            [&](auto& window) { return !window->isHidden() && window->bounds().size == turned; }))
        size = turned;
    auto context = cg::BitmapContext::create(size, scale, true);
    if (!context)
        return nullptr;
    for (auto& window : shown) {
        if (window->isHidden())
            continue;
        context->saveState();
        context->concatTransform(window->layer()->transformToSuperlayer());
        window->renderInContext(*context);
        context->restoreState();
    }
    if (Keyboard::isVisible())
        Keyboard::draw(*context, Keyboard::frame());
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

namespace {
    // The window a finger put down at `point` (in `window`'s coordinates) lands in: the topmost shown
    // window of the alert level above `window` that takes a touch there (an open alert's takes every
    // touch), else `window`.
    std::shared_ptr<Window> windowTakingTouch(const std::shared_ptr<Window>& window, cg::Point& point)
    {
        auto windows = Window::windows();
        for (auto it = windows.rbegin(); it != windows.rend() && *it != window; ++it) {
            auto& above = *it;
            if (above->windowLevel() < WindowLevelAlert || above->isHidden() || !above->isUserInteractionEnabled())
                continue;
            cg::Point local = above->convertPointFrom(point, window.get());
            above->layoutIfNeeded();
            if (above->hitTest(local, nullptr)) {
                point = local;
                return above;
            }
        }
        return window;
    }
} // namespace

std::unique_ptr<TouchSequence> TouchSequence::begin(const std::shared_ptr<Window>& given, cg::Point point)
{
    auto sequence = std::unique_ptr<TouchSequence>(new TouchSequence);
    auto window = windowTakingTouch(given, point);
    sequence->m_window = window;
    sequence->m_givenWindow = given;
    sequence->m_touch = std::make_unique<Touch>();
    Touch& touch = *sequence->m_touch;
    touch.m_phase = TouchPhase::Began;
    touch.m_location = touch.m_previousLocation = point;
    touch.m_timestamp = ns::Clock::current().now();
    // The keyboard lies over the application's windows: a finger on it presses its keys and reaches
    // nothing under it.
    if (window == given) {
        if (cg::Rect keyboard = Keyboard::frameInWindow(*given); keyboard.contains(point)) {
            sequence->m_onKeyboard = true;
            Keyboard::touchBegan(keyboard, point);
            return sequence;
        }
    }
    window->sendTouch(touch);
    return sequence;
}

TouchSequence::~TouchSequence()
{
    if (!m_finished)
        cancel();
    if (m_touch)
        Window::stopTouchDelay(*m_touch);
}

void TouchSequence::moveTo(cg::Point point)
{
    if (m_finished)
        return;
    Touch& touch = *m_touch;
    if (m_onKeyboard) {
        touch.m_location = point;
        Keyboard::touchMoved(point);
        return;
    }
    touch.m_previousLocation = touch.m_location;
    touch.m_location = m_window == m_givenWindow ? point : m_window->convertPointFrom(point, m_givenWindow.get());
    touch.m_phase = TouchPhase::Moved;
    touch.m_timestamp = ns::Clock::current().now();
    m_window->sendTouch(touch);
}

void TouchSequence::end()
{
    if (m_finished)
        return;
    m_finished = true;
    if (m_onKeyboard) {
        Keyboard::touchEnded(m_touch->m_location);
        return;
    }
    m_touch->m_phase = TouchPhase::Ended;
    m_touch->m_timestamp = ns::Clock::current().now();
    m_window->sendTouch(*m_touch);
}

void TouchSequence::cancel()
{
    if (m_finished)
        return;
    m_finished = true;
    if (m_onKeyboard) {
        Keyboard::touchCancelled();
        return;
    }
    m_touch->m_phase = TouchPhase::Cancelled;
    m_touch->m_timestamp = ns::Clock::current().now();
    m_window->sendTouch(*m_touch);
}

void tap(const std::shared_ptr<Window>& window, cg::Point point) { TouchSequence::begin(window, point)->end(); }

} // namespace ui
