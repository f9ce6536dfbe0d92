/*
 * Feeds touches to the gesture recognizers attached to views and runs each one as a state machine
 * that calls its action. deliverTouch collects the recognizers when a touch begins, from the hit
 * view up through its superviews, and keeps that set for the later phases. The subclasses judge
 * position and time, then call recognize for a one-off gesture, begin, change and end for a
 * continuous one, or fail. setState passes the outcome to recognizers that wait for this one to
 * fail. The attachment list and the touch map are static and unlocked, so calls must come from one
 * thread.
 */
#include "ui/GestureRecognizer.h"

#include "ns/Clock.h"
#include "ns/Timer.h"
#include "ui/Touch.h"
#include "ui/View.h"
#include "ui/Window.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace ui {

namespace {

    constexpr double MovementTolerance = 10;
    constexpr double EdgeWidth = 20;

    // The list owns the recognizer but not the view. The raw key allows comparing by address, and
    // the weak pointer tells whether the view still exists.
    struct Attachment {
        std::weak_ptr<View> view;
        const View* key;
        std::shared_ptr<GestureRecognizer> recognizer;
    };

    std::vector<Attachment>& attachments()
    {
        static std::vector<Attachment> list;
        return list;
    }

    // Recognizers chosen when a touch began, held strongly until it ends or is cancelled, so one
    // removed from its view meanwhile stays with the touch.
    std::map<const Touch*, std::vector<std::shared_ptr<GestureRecognizer>>>& tracking()
    {
        static std::map<const Touch*, std::vector<std::shared_ptr<GestureRecognizer>>> map;
        return map;
    }

    double distance(cg::Point a, cg::Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

    bool isFinal(GestureState state)
    {
        return state == GestureState::Ended || state == GestureState::Failed || state == GestureState::Cancelled;
    }

    bool isRecognized(GestureState state)
    {
        return state == GestureState::Began || state == GestureState::Changed || state == GestureState::Ended;
    }

} // namespace

GestureRecognizer::~GestureRecognizer() = default;

void GestureRecognizer::add(const std::shared_ptr<View>& view, const std::shared_ptr<GestureRecognizer>& recognizer)
{
    if (!view || !recognizer)
        return;
    std::erase_if(attachments(), [](auto& a) { return a.view.expired(); });
    recognizer->m_view = view;
    attachments().push_back({ view, view.get(), recognizer });
}

void GestureRecognizer::remove(const View& view, const GestureRecognizer& recognizer)
{
    std::erase_if(attachments(), [&](auto& a) { return a.key == &view && a.recognizer.get() == &recognizer; });
}

std::vector<std::shared_ptr<GestureRecognizer>> GestureRecognizer::recognizers(const View& view)
{
    std::vector<std::shared_ptr<GestureRecognizer>> found;
    for (auto& a : attachments()) {
        // A new view may get the address of a destroyed one; the expiry test keeps it from
        // inheriting the old recognizers.
        if (a.key == &view && !a.view.expired())
            found.push_back(a.recognizer);
    }
    return found;
}

void GestureRecognizer::requireGestureRecognizerToFail(const std::shared_ptr<GestureRecognizer>& other)
{
    if (!other || other.get() == this)
        return;
    m_mustFail.push_back(other);
    other->m_waiters.push_back(weak_from_this());
}

cg::Point GestureRecognizer::locationInView(const View* view) const
{
    return view ? view->convertPointFrom(m_location, nullptr) : m_location;
}

bool GestureRecognizer::waiting() const
{
    for (auto& weak : m_mustFail) {
        auto other = weak.lock();
        if (other && other->m_state != GestureState::Failed)
            return true;
    }
    return false;
}

void GestureRecognizer::setState(GestureState state)
{
    m_state = state;
    auto keep = shared_from_this();
    if (state == GestureState::Failed || isRecognized(state)) {
        // Waiters are told before the reset below: their waiting() must still see Failed, not
        // Possible. The list is copied because a waiter's action, run from failureResolved, may
        // add to it.
        for (auto& weak : std::vector(m_waiters)) {
            if (auto waiter = weak.lock()) {
                if (state == GestureState::Failed)
                    waiter->failureResolved(*this);
                else if (waiter->m_pending) {
                    // Cleared first, since reset() does nothing while m_pending is set.
                    waiter->m_pending = false;
                    waiter->fail();
                }
            }
        }
    }
    // With the finger still down, the final state stays until deliverTouch resets it, so that the
    // same touch cannot start the gesture again.
    if (isFinal(state) && !m_touching)
        reset();
}

void GestureRecognizer::reset()
{
    if (m_pending)
        return;
    m_state = GestureState::Possible;
}

void GestureRecognizer::failureResolved(GestureRecognizer&)
{
    if (m_pending && !waiting()) {
        m_pending = false;
        recognize();
    }
}

void GestureRecognizer::recognize()
{
    if (m_state != GestureState::Possible)
        return;
    // This must come before waiting(), which is also true for a prerequisite in Ended: the
    // recognizer would be left pending on something that has already succeeded.
    for (auto& weak : m_mustFail) {
        auto other = weak.lock();
        if (other && isRecognized(other->m_state)) {
            fail();
            return;
        }
    }
    // Example: a single tap that requires a double tap to fail stops here after the first lift.
    // When the double tap's timer runs out, failureResolved calls recognize again and the action
    // runs; when the second tap comes in time, the double tap's setState fails this one instead.
    if (waiting()) {
        m_pending = true;
        return;
    }
    auto delegate = m_delegate.lock();
    if (delegate && !delegate->gestureRecognizerShouldBegin(*this)) {
        fail();
        return;
    }
    auto keep = shared_from_this();
    // Set directly so that the action reads Ended. setState comes after it because, with no finger
    // down, it resets the state to Possible at once.
    m_state = GestureState::Ended;
    if (m_action)
        m_action(*this);
    setState(GestureState::Ended);
}

void GestureRecognizer::begin()
{
    auto delegate = m_delegate.lock();
    // A continuous gesture is not held pending: if a prerequisite has not failed by now, this one
    // fails.
    if (waiting() || (delegate && !delegate->gestureRecognizerShouldBegin(*this))) {
        fail();
        return;
    }
    auto keep = shared_from_this();
    setState(GestureState::Began);
    if (m_action)
        m_action(*this);
}

void GestureRecognizer::change()
{
    auto keep = shared_from_this();
    setState(GestureState::Changed);
    if (m_action)
        m_action(*this);
}

void GestureRecognizer::end()
{
    auto keep = shared_from_this();
    m_state = GestureState::Ended;
    if (m_action)
        m_action(*this);
    setState(GestureState::Ended);
}

void GestureRecognizer::cancel()
{
    auto keep = shared_from_this();
    m_state = GestureState::Cancelled;
    if (m_action)
        m_action(*this);
    setState(GestureState::Cancelled);
}

void GestureRecognizer::touchCancelled(const Touch&)
{
    // An action that has heard Began also hears Cancelled; a gesture that never began fails
    // without a call.
    if (m_state == GestureState::Began || m_state == GestureState::Changed)
        cancel();
    else
        fail();
}

void GestureRecognizer::fail()
{
    if (m_state == GestureState::Failed)
        return;
    setState(GestureState::Failed);
}

bool GestureRecognizer::deliverTouch(Touch& touch, const std::shared_ptr<View>& hit)
{
    auto& map = tracking();
    if (touch.phase() == TouchPhase::Began) {
        std::vector<std::shared_ptr<GestureRecognizer>> found;
        for (auto view = hit; view; view = view->superview()) {
            for (auto& recognizer : recognizers(*view)) {
                if (recognizer->m_enabled && recognizer->m_state == GestureState::Possible)
                    found.push_back(recognizer);
            }
        }
        if (found.empty())
            return false;
        map[&touch] = found;
    }
    auto it = map.find(&touch);
    if (it == map.end())
        return false;
    // A copy, because actions run in the loop may change the map and free the stored list. For the
    // same reason the entry is later erased by touch, not through `it`.
    auto active = it->second;
    cg::Point location = touch.locationInView(nullptr);
    for (auto& recognizer : active) {
        if (touch.phase() == TouchPhase::Began) {
            recognizer->m_startLocation = location;
            recognizer->m_startTime = ns::Clock::current().now();
            // Set before touchBegan so that a failure there lasts for the whole touch: an edge pan
            // that rejects the start stays Failed, and a pan that requires its failure can begin
            // on a later move.
            recognizer->m_touching = true;
        }
        recognizer->m_location = location;
        bool last = touch.phase() == TouchPhase::Ended || touch.phase() == TouchPhase::Cancelled;
        // A finished recognizer ignores moves but still gets the last phase, where a long press,
        // for instance, drops its timer.
        if (isFinal(recognizer->m_state) && !last)
            continue;
        switch (touch.phase()) {
        case TouchPhase::Began:
            recognizer->touchBegan(touch);
            break;
        case TouchPhase::Moved:
        case TouchPhase::Stationary:
            recognizer->touchMoved(touch);
            break;
        case TouchPhase::Ended:
            recognizer->touchEnded(touch);
            break;
        case TouchPhase::Cancelled:
            recognizer->touchCancelled(touch);
            break;
        }
    }
    // Worked out before the resets below, which would turn Ended into Possible and lose the
    // answer. A pending recognizer counts too, as it may still succeed after the lift.
    bool swallow = std::any_of(active.begin(), active.end(),
        [](auto& r) { return r->m_cancelsTouches && (isRecognized(r->m_state) || r->m_pending); });
    if (touch.phase() == TouchPhase::Ended || touch.phase() == TouchPhase::Cancelled) {
        map.erase(&touch);
        for (auto& recognizer : active) {
            recognizer->m_touching = false;
            if (isFinal(recognizer->m_state))
                recognizer->reset();
        }
    }
    return swallow;
}

std::shared_ptr<TapGestureRecognizer> TapGestureRecognizer::create(Action action)
{
    auto recognizer = std::shared_ptr<TapGestureRecognizer>(new TapGestureRecognizer);
    recognizer->setAction(std::move(action));
    return recognizer;
}

void TapGestureRecognizer::touchBegan(const Touch&)
{
    if (m_timer)
        m_timer->invalidate();
    m_timer.reset();
}

void TapGestureRecognizer::touchMoved(const Touch&)
{
    // A shift of (6, 8) is exactly 10 and passes; (8, 8) is about 11.3 and fails. The count goes
    // too, so the next touch starts from the first tap.
    if (distance(m_location, m_startLocation) > MovementTolerance) {
        m_count = 0;
        fail();
    }
}

void TapGestureRecognizer::touchEnded(const Touch&)
{
    if (state() != GestureState::Possible)
        return;
    // With m_taps at 2, the first lift makes the count 1 and starts the timer, while the state
    // stays Possible so that deliverTouch picks the recognizer again; the second makes it 2 and
    // recognizes.
    if (++m_count >= m_taps) {
        m_count = 0;
        recognize();
        return;
    }
    std::weak_ptr<GestureRecognizer> weak = weak_from_this();
    m_timer = ns::Timer::scheduled(MaximumTapInterval, ns::Timer::Repeats::No, [weak](ns::Timer&) {
        if (auto self = std::static_pointer_cast<TapGestureRecognizer>(weak.lock())) {
            self->m_count = 0;
            self->m_timer.reset();
            self->fail();
        }
    });
}

std::shared_ptr<LongPressGestureRecognizer> LongPressGestureRecognizer::create(Action action)
{
    auto recognizer = std::shared_ptr<LongPressGestureRecognizer>(new LongPressGestureRecognizer);
    recognizer->setAction(std::move(action));
    return recognizer;
}

void LongPressGestureRecognizer::touchBegan(const Touch&)
{
    std::weak_ptr<GestureRecognizer> weak = weak_from_this();
    m_timer = ns::Timer::scheduled(m_duration, ns::Timer::Repeats::No, [weak](ns::Timer&) {
        auto self = std::static_pointer_cast<LongPressGestureRecognizer>(weak.lock());
        // The timer may fire after the finger has gone or the gesture has failed; neither may
        // begin a press.
        if (self && self->m_touching && self->state() == GestureState::Possible)
            self->begin();
    });
}

void LongPressGestureRecognizer::touchMoved(const Touch&)
{
    if (state() == GestureState::Possible) {
        if (distance(m_location, m_startLocation) > MovementTolerance) {
            if (m_timer)
                m_timer->invalidate();
            fail();
        }
    } else if (state() == GestureState::Began || state() == GestureState::Changed) {
        change();
    }
}

void LongPressGestureRecognizer::touchEnded(const Touch&)
{
    if (m_timer)
        m_timer->invalidate();
    m_timer.reset();
    if (state() == GestureState::Began || state() == GestureState::Changed)
        end();
    else
        fail();
}

std::shared_ptr<PanGestureRecognizer> PanGestureRecognizer::create(Action action)
{
    auto recognizer = std::shared_ptr<PanGestureRecognizer>(new PanGestureRecognizer);
    recognizer->setAction(std::move(action));
    return recognizer;
}

void PanGestureRecognizer::sample()
{
    double now = ns::Clock::current().now();
    m_samples.push_back({ now, m_location });
    // Old samples go from the front, but two stay, since velocity() needs a pair even after a long
    // rest.
    while (m_samples.size() > 2 && now - m_samples.front().time > 2 * VelocitySpan)
        m_samples.erase(m_samples.begin());
}

cg::Point PanGestureRecognizer::velocity() const
{
    if (m_samples.size() < 2)
        return {};
    double now = ns::Clock::current().now();
    const Sample& last = m_samples.back();
    if (now - last.time > VelocitySpan)
        return {};
    // From the oldest sample within the span before the last one (the one just before it when the
    // finger had rested before its last move).
    size_t index = m_samples.size() - 2;
    while (index > 0 && last.time - m_samples[index - 1].time <= VelocitySpan)
        --index;
    const Sample& first = m_samples[index];
    double elapsed = last.time - first.time;
    // Two samples can carry the same time, which would divide by zero. Otherwise x going from 100
    // to 120 in 0.05 s gives 400 per second.
    if (elapsed <= 0)
        return {};
    return { (last.location.x - first.location.x) / elapsed, (last.location.y - first.location.y) / elapsed };
}

void PanGestureRecognizer::touchBegan(const Touch& touch)
{
    m_samples.clear();
    sample();
    if (!acceptsStart(touch))
        fail();
}

void PanGestureRecognizer::touchMoved(const Touch&)
{
    sample();
    if (state() == GestureState::Possible) {
        if (distance(m_location, m_startLocation) >= Hysteresis)
            begin();
    } else if (state() == GestureState::Began || state() == GestureState::Changed) {
        change();
    }
}

void PanGestureRecognizer::touchEnded(const Touch&)
{
    // Sampled before end() so that velocity() asked from the action includes the lift.
    sample();
    if (state() == GestureState::Began || state() == GestureState::Changed)
        end();
    else
        fail();
}

std::shared_ptr<ScreenEdgePanGestureRecognizer> ScreenEdgePanGestureRecognizer::create(RectEdge edge, Action action)
{
    auto recognizer = std::shared_ptr<ScreenEdgePanGestureRecognizer>(new ScreenEdgePanGestureRecognizer);
    recognizer->m_edge = edge;
    recognizer->setAction(std::move(action));
    return recognizer;
}

bool ScreenEdgePanGestureRecognizer::acceptsStart(const Touch& touch) const
{
    auto window = touch.window();
    if (!window)
        return false;
    cg::Rect area = window->bounds();
    cg::Point p = m_startLocation;
    // In a window 320 wide, Left takes a start at x up to 20 and Right one from x = 300.
    switch (m_edge) {
    case RectEdge::Left:
        return p.x <= EdgeWidth;
    case RectEdge::Right:
        return p.x >= area.width() - EdgeWidth;
    case RectEdge::Top:
        return p.y <= EdgeWidth;
    case RectEdge::Bottom:
        return p.y >= area.height() - EdgeWidth;
    }
    return false;
}

std::shared_ptr<SwipeGestureRecognizer> SwipeGestureRecognizer::create(unsigned directions, Action action)
{
    auto recognizer = std::shared_ptr<SwipeGestureRecognizer>(new SwipeGestureRecognizer);
    recognizer->m_directions = directions;
    recognizer->setAction(std::move(action));
    return recognizer;
}

void SwipeGestureRecognizer::touchEnded(const Touch&)
{
    double dx = m_location.x - m_startLocation.x;
    double dy = m_location.y - m_startLocation.y;
    // The main direction must be at least twice the other. With MinimumDistance met, (100, -40) is
    // horizontal as 40 <= 50 and matches SwipeRight, while (100, -60) is neither and fails.
    // Negative dy is up.
    bool horizontal = std::abs(dx) >= MinimumDistance && std::abs(dy) <= std::abs(dx) / 2;
    bool vertical = std::abs(dy) >= MinimumDistance && std::abs(dx) <= std::abs(dy) / 2;
    bool matched = (horizontal && dx > 0 && (m_directions & SwipeRight))
        || (horizontal && dx < 0 && (m_directions & SwipeLeft)) || (vertical && dy < 0 && (m_directions & SwipeUp))
        || (vertical && dy > 0 && (m_directions & SwipeDown));
    if (matched)
        recognize();
    else
        fail();
}

} // namespace ui
