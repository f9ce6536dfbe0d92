#pragma once

#include "ui/Application.h"
#include "ui/View.h"

#include <functional>
#include <memory>

namespace ns {
struct Notification;
}

class QVPopoverView;

// Arrow directions of the popover, and the bits of a mask of allowed ones.
enum QVPopoverArrowDirection : unsigned {
    QVPopoverArrowDirectionNone = 0,
    QVPopoverArrowDirectionDown = 1, // arrow on the bottom edge: the panel is above its anchor
    QVPopoverArrowDirectionUp = 2, // arrow on the top edge: the panel is below
    QVPopoverArrowDirectionRight = 4, // arrow on the right edge: the panel is to the left
    QVPopoverArrowDirectionLeft = 8, // arrow on the left edge: the panel is to the right
    QVPopoverArrowDirectionAny = 15,
};

// Catches the taps around the panel: a touch that ends on the dimming view itself (not on the
// panel) closes the popover.
class QVDimmingView : public ui::View {
public:
    static std::shared_ptr<QVDimmingView> create(const cg::Rect& frame = {});

    const std::function<void()>& dismissBlock() const { return m_dismissBlock; }
    void setDismissBlock(std::function<void()> block) { m_dismissBlock = std::move(block); }
    // The view the last hit test found.
    std::shared_ptr<ui::View> hitView() const { return m_hitView.lock(); }

    std::shared_ptr<ui::View> hitTest(cg::Point, ui::Event*) override;
    void touchesEnded(const ui::TouchSet&, ui::Event&) override;
    std::string className() const override { return "QVDimmingView"; }

protected:
    friend class ui::View;
    explicit QVDimmingView(const cg::Rect& frame);

private:
    // Weak: the hit view is often the dimming view itself.
    std::weak_ptr<ui::View> m_hitView;
    std::function<void()> m_dismissBlock;
};

// Draws the panel: a rounded body 20 points inside the bounds, and the arrow in that margin.
class QVPopoverChromeView : public ui::View {
public:
    static std::shared_ptr<QVPopoverChromeView> create(const cg::Rect& frame = {});

    unsigned arrowDirection() const { return m_arrowDirection; }
    void setArrowDirection(unsigned);
    double offset() const { return m_offset; }
    void setOffset(double);
    const cg::Color& fillColor() const { return m_fillColor; }
    void setFillColor(const cg::Color& color) { m_fillColor = color; }
    const cg::Color& strokeColor() const { return m_strokeColor; }
    void setStrokeColor(const cg::Color& color) { m_strokeColor = color; }
    const cg::Color& shadowColor() const { return m_shadowColor; }
    void setShadowColor(const cg::Color& color) { m_shadowColor = color; }
    double shadowRadius() const { return m_shadowRadius; }
    void setShadowRadius(double radius) { m_shadowRadius = radius; }
    cg::Size shadowOffset() const { return m_shadowOffset; }
    void setShadowOffset(cg::Size offset) { m_shadowOffset = offset; }

    void drawRect(cg::Context&, const cg::Rect&) override;
    std::string className() const override { return "QVPopoverChromeView"; }

    static constexpr double kMargin = 20;
    static constexpr double kArrowDepth = 15;
    static constexpr double kArrowHalfBase = 15;
    static constexpr double kCornerRadius = 6;

protected:
    friend class ui::View;
    explicit QVPopoverChromeView(const cg::Rect& frame);

private:
    unsigned m_arrowDirection { QVPopoverArrowDirectionNone };
    double m_offset { 0 };
    cg::Color m_fillColor;
    cg::Color m_strokeColor { cg::Color::whiteColor() };
    cg::Color m_shadowColor { 0, 0, 0, 0.3 };
    double m_shadowRadius { 10 };
    cg::Size m_shadowOffset;
};

// Where an anchored panel goes: its frame in the dimming view, the arrow and its offset.
struct QVPopoverPlacement {
    cg::Rect frame;
    unsigned arrowDirection { QVPopoverArrowDirectionNone };
    double arrowOffset { 0 };
};

// The kit's popover: a panel with an optional arrow over a dimmed window, beside an anchor or
// centred, turned to the status bar's orientation. It lives in the presenting view's window.
class QVPopoverView : public ui::View {
public:
    static std::shared_ptr<QVPopoverView> create();
    ~QVPopoverView() override;

    const std::shared_ptr<ui::View>& contentView() const { return m_contentView; }
    void setContentView(std::shared_ptr<ui::View> view) { m_contentView = std::move(view); }
    cg::EdgeInsets contentViewInset() const { return m_contentViewInset; }
    void setContentViewInset(cg::EdgeInsets insets) { m_contentViewInset = insets; }
    const std::shared_ptr<QVPopoverChromeView>& chromeView();
    std::shared_ptr<QVDimmingView> dimmingView() const { return m_dimmingView.lock(); }
    std::shared_ptr<ui::View> backgroundView() const { return m_backgroundView.lock(); }
    bool showInView() const { return m_showInView; }
    unsigned preferredArrowDirections() const { return m_preferredArrowDirections; }
    const std::function<void()>& dismissBlock() const { return m_dismissBlock; }
    void setDismissBlock(std::function<void()> block) { m_dismissBlock = std::move(block); }

    using Completion = std::function<void()>;
    void presentPopoverInView(const std::shared_ptr<ui::View>&, Completion = {});
    void presentPopoverFromView(
        const std::shared_ptr<ui::View>& anchor, unsigned preferredArrowDirections, Completion = {});
    void presentPopoverFromView(const std::shared_ptr<ui::View>& anchor, Completion completion = {})
    {
        presentPopoverFromView(anchor, QVPopoverArrowDirectionAny, std::move(completion));
    }
    void dismissAnimated(bool animated, Completion = {});

    void orientationWillChange(const ns::Notification&);
    void orientationDidChange(const ns::Notification&);

    // The placement of a panel of `panelSize` beside `anchor` inside `area` (the dimming view's
    // bounds), preferring the directions of `mask`.
    static QVPopoverPlacement placementForAnchor(
        const cg::Rect& anchor, cg::Size panelSize, cg::Size area, unsigned mask);

    std::string className() const override { return "QVPopoverView"; }

    static constexpr double kFadeDuration = 0.25;

protected:
    friend class ui::View;
    QVPopoverView();

private:
    void setUpPresentation(const std::shared_ptr<ui::View>& presentingView, bool anchored);
    void turnDimmingView();
    cg::Rect panelFrame() const;
    void finishPresentation(unsigned direction, double offset, Completion);

    std::weak_ptr<QVDimmingView> m_dimmingView;
    std::shared_ptr<QVPopoverChromeView> m_chromeView;
    std::weak_ptr<ui::View> m_backgroundView;
    bool m_showInView { false };
    std::weak_ptr<ui::View> m_presentingView;
    ui::InterfaceOrientation m_orientation { ui::InterfaceOrientation::Portrait };
    unsigned m_preferredArrowDirections { QVPopoverArrowDirectionAny };
    std::shared_ptr<ui::View> m_contentView;
    std::function<void()> m_dismissBlock;
    cg::EdgeInsets m_contentViewInset { 10, 10, 10, 10 };
    bool m_observing { false };
};
