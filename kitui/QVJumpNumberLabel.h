#pragma once

#include "ui/Label.h"

#include <functional>
#include <memory>

namespace ns {
class Timer;
}

// A label that counts to a number with a cubic ease in and out, in a fixed number of steps.
class QVJumpNumberLabel : public ui::Label {
public:
    static std::shared_ptr<QVJumpNumberLabel> create(const cg::Rect& frame = {});
    ~QVJumpNumberLabel() override;

    double number() const { return m_number; }
    // Stops any count and shows `number` at once.
    void setNumber(double);
    double currentNumber() const { return m_currentNumber; }
    // Counts from the current number to `number`. The completion is kept but never called.
    void jumpToNumber(double number, std::function<void()> completion = {});
    void jumpFromNumber(double from, double to, std::function<void()> completion = {});
    void stopJump();
    unsigned animationFrame() const { return m_animationFrame; }
    // 0 steps means 30.
    void setAnimationFrame(unsigned frames) { m_animationFrame = frames ? frames : 30; }
    double animationDuration() const { return m_animationDuration; }
    void setAnimationDuration(double seconds) { m_animationDuration = seconds; }
    bool isIncreasing() const { return m_increasing; }

    std::string className() const override { return "QVJumpNumberLabel"; }

protected:
    friend class ui::View;
    explicit QVJumpNumberLabel(const cg::Rect& frame);

private:
    void step();
    void show(double);
    void stopTimer();

    unsigned m_animationFrameIndex { 0 };
    double m_fromNumber { 0 };
    bool m_increasing { false };
    unsigned m_animationFrame { 40 };
    std::shared_ptr<ns::Timer> m_timer;
    double m_currentNumber { 0 };
    double m_number { 0 };
    double m_animationDuration { 1.0 };
};
