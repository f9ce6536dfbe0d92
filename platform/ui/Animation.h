#pragma once

#include "cg/Color.h"
#include "cg/Geometry.h"

#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace ns {
class Timer;
}

namespace ui {

class Layer;

enum class AnimationCurve { EaseInOut, EaseIn, EaseOut, Linear };

// A value an animation moves between.
using AnimationValue = std::variant<std::monostate, double, cg::Point, cg::Rect, cg::AffineTransform, cg::Color>;

// A keyed animation of one layer property ("opacity", "position", "bounds", "transform",
// "backgroundColor"). Headless, the layer's model value is already the final one; the animation
// is a record of what moves, over which time, and it tells its delegate when it stopped: finished
// once the virtual clock has passed its end, not finished when it is removed first.
class BasicAnimation {
public:
    static std::shared_ptr<BasicAnimation> create(std::string keyPath)
    {
        return std::shared_ptr<BasicAnimation>(new BasicAnimation(std::move(keyPath)));
    }

    const std::string& keyPath() const { return m_keyPath; }
    double duration() const { return m_duration; }
    void setDuration(double seconds) { m_duration = seconds; }
    // Seconds after it is added that the animation starts.
    double delay() const { return m_delay; }
    void setDelay(double seconds) { m_delay = seconds; }
    AnimationCurve curve() const { return m_curve; }
    void setCurve(AnimationCurve curve) { m_curve = curve; }
    const AnimationValue& fromValue() const { return m_from; }
    void setFromValue(AnimationValue value) { m_from = std::move(value); }
    const AnimationValue& toValue() const { return m_to; }
    void setToValue(AnimationValue value) { m_to = std::move(value); }
    // Whether each cycle runs back to the start value after reaching the end one.
    bool autoreverses() const { return m_autoreverses; }
    void setAutoreverses(bool autoreverses) { m_autoreverses = autoreverses; }
    // How many cycles run (infinity: until removed, so it never finishes).
    double repeatCount() const { return m_repeatCount; }
    void setRepeatCount(double count) { m_repeatCount = count > 0 ? count : 1; }
    // The time from its start to its end: every cycle, each there and back when it autoreverses.
    double activeDuration() const { return m_duration * (m_autoreverses ? 2 : 1) * m_repeatCount; }
    bool isRemovedOnCompletion() const { return m_removedOnCompletion; }
    void setRemovedOnCompletion(bool removed) { m_removedOnCompletion = removed; }
    // Called once, when the animation stops.
    using DidStop = std::function<void(bool finished)>;
    void setDidStop(DidStop didStop) { m_didStop = std::move(didStop); }

    // The clock time it started (its delay included) and ends; set when it is added to a layer.
    double beginTime() const { return m_beginTime; }
    double endTime() const { return m_beginTime + activeDuration(); }
    // The eased progress, 0 to 1, at clock time `now`.
    double progressAt(double now) const;

private:
    friend class Layer;
    explicit BasicAnimation(std::string keyPath)
        : m_keyPath(std::move(keyPath))
    {
    }
    void stop(bool finished);

    std::string m_keyPath;
    double m_duration { 0.25 };
    double m_delay { 0 };
    AnimationCurve m_curve { AnimationCurve::EaseInOut };
    AnimationValue m_from;
    AnimationValue m_to;
    bool m_autoreverses { false };
    double m_repeatCount { 1 };
    bool m_removedOnCompletion { true };
    DidStop m_didStop;
    double m_beginTime { 0 };
    bool m_stopped { false };
    std::shared_ptr<ns::Timer> m_timer;
};

// Layer property changes made while a transaction disables actions are never animated.
// Headless layers only animate through block animations and explicit animations anyway; this keeps
// the platform's bracket for code that sets it.
class Transaction {
public:
    static void begin();
    static void commit();
    static void setDisableActions(bool);
    static bool disableActions();
};

} // namespace ui
