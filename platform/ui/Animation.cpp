/*
 * Times layer animations, eases their progress and reports when they stop, one by one or as a
 * group. A property change inside a group becomes an animation with the group's timing; a run loop
 * timer or a removal stops it, and its stop handler counts the group down until the completion can
 * run. The transaction state and the group stack are process-wide and have no lock, so they must
 * be used from one thread.
 */
#include "ui/Animation.h"

#include "ns/Clock.h"
#include "ns/RunLoop.h"
#include "ns/Timer.h"
#include "ui/AnimationGroup.h"
#include "ui/Layer.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ui {

namespace {

    // Cubic Bézier easing through (0, 0), p1, p2, (1, 1), solved for x by bisection.
    double bezier(double t, double x1, double y1, double x2, double y2)
    {
        // One coordinate of the curve at parameter s. The end points are 0 and 1, so the first
        // term drops out and the last is s cubed.
        auto at = [](double s, double a, double b) {
            double u = 1 - s;
            return 3 * u * u * s * a + 3 * u * s * s * b + s * s * s;
        };
        // x grows with s for the control points used here, so halving the interval closes in on
        // the s whose x is t; 40 halvings leave a width of about 1e-12. Ease-in-out at t = 0.5
        // settles at s = 0.5 and gives 0.5.
        double lo = 0, hi = 1, s = t;
        for (int i = 0; i < 40; ++i) {
            s = (lo + hi) / 2;
            if (at(s, x1, x2) < t)
                lo = s;
            else
                hi = s;
        }
        return at(s, y1, y2);
    }

    struct TransactionState {
        int depth { 0 };
        bool disableActions { false };
    };

    TransactionState& transaction()
    {
        static TransactionState s_state;
        return s_state;
    }

    std::vector<std::shared_ptr<detail::AnimationGroup>>& groupStack()
    {
        static std::vector<std::shared_ptr<detail::AnimationGroup>> s_stack;
        return s_stack;
    }

    void completeGroup(const std::shared_ptr<detail::AnimationGroup>& group)
    {
        if (group->completed)
            return;
        // Set before the callback runs, so a nested call cannot run the completion again.
        group->completed = true;
        if (group->completion)
            group->completion(group->allFinished);
    }

} // namespace

double BasicAnimation::progressAt(double now) const
{
    // Without a duration the progress jumps from 0 to 1 at the begin time, and the division below
    // is never reached.
    if (m_duration <= 0)
        return now >= m_beginTime ? 1 : 0;
    double elapsed = std::clamp(now - m_beginTime, 0.0, activeDuration());
    double t;
    // The end needs its own case: fmod would wrap a finished single cycle from 1 back to 0.
    if (elapsed >= activeDuration()) {
        // The last cycle ended back at the start value when it autoreverses.
        t = m_autoreverses ? 0 : 1;
    } else {
        // An autoreversing cycle spans two durations. With a duration of 2 and 3 seconds elapsed
        // the phase is 1.5, folded to 0.5 on the way back; easing comes after the fold, so both
        // directions follow the same curve.
        double phase = std::fmod(elapsed / m_duration, m_autoreverses ? 2.0 : 1.0);
        t = phase > 1 ? 2 - phase : phase;
    }
    switch (m_curve) {
    case AnimationCurve::Linear:
        return t;
    case AnimationCurve::EaseIn:
        return bezier(t, 0.42, 0, 1, 1);
    case AnimationCurve::EaseOut:
        return bezier(t, 0, 0, 0.58, 1);
    case AnimationCurve::EaseInOut:
        return bezier(t, 0.42, 0, 0.58, 1);
    }
    return t;
}

void BasicAnimation::stop(bool finished)
{
    if (m_stopped)
        return;
    m_stopped = true;
    if (m_timer)
        m_timer->invalidate();
    m_timer.reset();
    // Moved into a local, so what the handler captured, such as its group, is released once the
    // call is over.
    if (auto didStop = std::move(m_didStop))
        didStop(finished);
}

void Transaction::begin() { ++transaction().depth; }

void Transaction::commit()
{
    auto& state = transaction();
    // Only the outermost commit resets the flag: after two begins the first commit goes from 2 to
    // 1 and keeps it. A commit without a begin changes nothing.
    if (state.depth > 0 && --state.depth == 0)
        state.disableActions = false;
}

void Transaction::setDisableActions(bool disable) { transaction().disableActions = disable; }
bool Transaction::disableActions() { return transaction().disableActions; }

namespace detail {

    std::shared_ptr<AnimationGroup> currentGroup()
    {
        auto& stack = groupStack();
        return stack.empty() ? nullptr : stack.back();
    }

    void pushGroup(const std::shared_ptr<AnimationGroup>& group) { groupStack().push_back(group); }

    void popGroup()
    {
        auto& stack = groupStack();
        if (stack.empty())
            return;
        auto group = stack.back();
        stack.pop_back();
        // From here on the last animation to stop runs the completion; while the group was open, a
        // pending count of 0 could still rise again.
        group->closed = true;
        if (group->added == 0) {
            // Nothing moved: the completion still runs, on a later turn, as finished.
            ns::RunLoop::main()->perform([group] { completeGroup(group); });
        } else if (group->pending == 0) {
            // Every animation stopped while the group was open, so their handlers left the
            // completion to this call.
            ns::RunLoop::main()->perform([group] { completeGroup(group); });
        }
    }

    void noteLayerChange(Layer& layer, const char* keyPath, AnimationValue from, AnimationValue to)
    {
        auto group = currentGroup();
        if (!group || from == to)
            return;
        auto animation = BasicAnimation::create(keyPath);
        animation->setDuration(group->duration);
        animation->setDelay(group->delay);
        animation->setCurve(group->curve);
        animation->setFromValue(std::move(from));
        animation->setToValue(std::move(to));
        ++group->pending;
        // Unlike the pending count this one never goes down, which lets popGroup() tell an empty
        // group from one whose animations have all stopped.
        ++group->added;
        // The group holds no animation, so the strong capture makes no cycle: it lives as long as
        // one of its animations does.
        animation->setDidStop([group](bool finished) {
            // One animation cut short makes the whole group report unfinished, even if the others
            // reach their end.
            group->allFinished = group->allFinished && finished;
            if (--group->pending == 0 && group->closed)
                completeGroup(group);
        });
        // The key path serves as the key, so a new change of the same property replaces the
        // animation still running for it.
        layer.addAnimation(animation, keyPath);
    }

} // namespace detail

void Layer::addAnimation(const std::shared_ptr<BasicAnimation>& animation, const std::string& key)
{
    if (!animation)
        return;
    removeAnimationForKey(key);
    // Added at clock time 10 with a delay of 0.5 and a duration of 0.25, it begins at 10.5 and
    // ends at 10.75; the timer below waits 0.75.
    animation->m_beginTime = ns::Clock::current().now() + animation->m_delay;
    animation->m_stopped = false;
    m_animations.emplace_back(key, animation);
    std::weak_ptr<Layer> weakLayer = weak_from_this();
    // The animation owns the timer, so a strong capture in the timer's block would form a cycle.
    std::weak_ptr<BasicAnimation> weakAnimation = animation;
    // An animation that repeats for ever runs until it is removed.
    if (std::isinf(animation->activeDuration()))
        return;
    animation->m_timer = ns::RunLoop::main()->performAfterDelay(animation->m_delay + animation->activeDuration(),
        [weakLayer, weakAnimation, key] {
            auto animation = weakAnimation.lock();
            if (!animation)
                return;
            // The layer lets go first, so a stop handler can look up the key or add a new
            // animation under it; the local pointer keeps this one alive meanwhile.
            if (auto layer = weakLayer.lock())
                layer->animationDidFinish(key, animation.get());
            animation->stop(true);
        },
        nullptr, { ns::RunLoopCommonModes });
}

void Layer::animationDidFinish(const std::string& key, const BasicAnimation* animation)
{
    if (!animation->isRemovedOnCompletion())
        return;
    // The pointer is compared as well as the key, so a newer animation under the same key stays.
    std::erase_if(m_animations, [&](auto& entry) { return entry.first == key && entry.second.get() == animation; });
}

std::shared_ptr<BasicAnimation> Layer::animationForKey(const std::string& key) const
{
    for (auto& [k, animation] : m_animations) {
        if (k == key)
            return animation;
    }
    return nullptr;
}

std::vector<std::string> Layer::animationKeys() const
{
    std::vector<std::string> keys;
    for (auto& entry : m_animations)
        keys.push_back(entry.first);
    return keys;
}

void Layer::removeAnimationForKey(const std::string& key)
{
    auto found
        = std::find_if(m_animations.begin(), m_animations.end(), [&](auto& entry) { return entry.first == key; });
    if (found == m_animations.end())
        return;
    auto animation = found->second;
    m_animations.erase(found);
    // Cancelled at once, so the timer cannot report the animation as finished before the later
    // turn reports it as not finished.
    if (animation->m_timer)
        animation->m_timer->invalidate();
    animation->m_timer.reset();
    // The delegate hears of it on a later turn, as the platform tells it.
    ns::RunLoop::main()->perform([animation] { animation->stop(false); });
}

void Layer::removeAllAnimations()
{
    // Each call erases the entry it is given, so the loop ends; stop handlers run later and cannot
    // add to the list meanwhile.
    while (!m_animations.empty())
        removeAnimationForKey(m_animations.front().first);
}

void Layer::removeAllAnimationsInTree()
{
    removeAllAnimations();
    for (auto& sublayer : m_sublayers)
        sublayer->removeAllAnimationsInTree();
}

} // namespace ui
