#pragma once

#include "ui/Button.h"

#include <functional>
#include <memory>

// A slim button near the bottom of the screen that invites the user to learn how to turn
// notifications on. Tapping it (or its close area) closes it for good.
class NotificationTipsView : public ui::Button {
public:
    static constexpr double kWidth = 311;
    static constexpr double kHeight = 46;
    static constexpr double kFadeDuration = 0.3;
    // On the pad the bar's centre lies this far above the foot of the screen.
    static constexpr double kPadFootInset = 40;
    static constexpr const char* kHasBeenShowKey = "NotificationGuideViewHasBeenShow";

    // Keeps the frame's origin; the size is always 311 x 46.
    static std::shared_ptr<NotificationTipsView> create(const cg::Rect& frame);
    ~NotificationTipsView() override;

    // The delegate's operations; an empty one is an operation the delegate does not answer.
    std::function<void(NotificationTipsView&)> didTapped;
    std::function<void(NotificationTipsView&)> didClose;

    void handleTap();
    void close();
    // Places the tip for the status bar's orientation in its superview.
    void handleStatusBarChange();
    const std::shared_ptr<ui::Button>& closeButton() const { return m_closeButton; }

    std::string className() const override { return "NotificationTipsView"; }

protected:
    friend class ui::View;
    explicit NotificationTipsView(const cg::Rect& frame);
    void didCreate() override;

private:
    std::shared_ptr<ui::Button> m_closeButton;
    bool m_closing { false };
};
