/*
 * Animates a label's number by recomputing it on a repeating timer until the target is reached.
 * The target is stored when a count starts, while the current number follows the ticks. Each way
 * of setting a number stops the running timer first, so at most one count drives the text.
 */
#include "kitui/QVJumpNumberLabel.h"

#include "ns/Format.h"
#include "ns/Timer.h"

std::shared_ptr<QVJumpNumberLabel> QVJumpNumberLabel::create(const cg::Rect& frame)
{
    return make<QVJumpNumberLabel>(frame);
}

QVJumpNumberLabel::QVJumpNumberLabel(const cg::Rect& frame)
    : Label(frame)
{
}

QVJumpNumberLabel::~QVJumpNumberLabel() { stopTimer(); }

void QVJumpNumberLabel::stopTimer()
{
    if (m_timer)
        m_timer->invalidate();
    m_timer = nullptr;
}

void QVJumpNumberLabel::show(double value) { setText(ns::format("%0.0f", value)); }

void QVJumpNumberLabel::setNumber(double number)
{
    stopTimer();
    m_number = number;
    m_currentNumber = number;
    show(number);
}

void QVJumpNumberLabel::stopJump()
{
    // Ends at the target of the count, not at the value it had reached.
    stopTimer();
    m_currentNumber = m_number;
    show(m_number);
}

void QVJumpNumberLabel::jumpToNumber(double number, std::function<void()> completion)
{
    // Starting from the last ticked value lets a new count take over from a running one without a
    // leap.
    jumpFromNumber(m_currentNumber, number, std::move(completion));
}

void QVJumpNumberLabel::jumpFromNumber(double from, double to, std::function<void()>)
{
    stopTimer();
    m_number = to;
    m_fromNumber = from;
    m_animationFrameIndex = 0;
    if (to != from)
        m_increasing = to > from;
    else
        show(to);
    // A strong reference in the repeating timer would keep the label from being destroyed while it
    // counts.
    std::weak_ptr<QVJumpNumberLabel> weakSelf = std::static_pointer_cast<QVJumpNumberLabel>(shared_from_this());
    m_timer
        = ns::Timer::scheduled(m_animationDuration / m_animationFrame, ns::Timer::Repeats::Yes, [weakSelf](ns::Timer&) {
              if (auto self = weakSelf.lock())
                  self->step();
          });
}

void QVJumpNumberLabel::step()
{
    // With 40 steps from 0 to 100, index 10 gives t = 0.25 and 100 * 0.015625 / 0.4375, about 3.6,
    // shown as 4; index 20 gives 50. The divisor stays above zero, as e and f are never both 0.
    double t = double(m_animationFrameIndex) / m_animationFrame;
    double e = t * t * t;
    double f = (1 - t) * (1 - t) * (1 - t);
    double current = m_fromNumber + (m_number - m_fromNumber) * e / (e + f);
    // When start and target are equal, either direction passes this test, so the first tick ends
    // the count.
    if ((m_increasing && current >= m_number) || (!m_increasing && current <= m_number)) {
        m_currentNumber = m_number;
        stopTimer();
        show(m_number);
        return;
    }
    ++m_animationFrameIndex;
    m_currentNumber = current;
    show(current);
}
