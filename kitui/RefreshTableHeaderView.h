#pragma once

#include "ns/Date.h"
#include "ui/View.h"

#include <optional>

namespace ui {
class ActivityIndicatorView;
class Label;
class Layer;
} // namespace ui

enum class RefreshState : int {
    Pulling = 0,
    Normal = 1,
    Loading = 2,
    UpToDate = 3,
};

// The header above a table's first row that the user pulls down to refresh: an arrow, a spinner,
// a status line and the time of the last refresh. The owning screen watches the scrolling and sets
// the state; the header decides nothing itself.
class RefreshTableHeaderView : public ui::View {
public:
    static std::shared_ptr<RefreshTableHeaderView> create(const cg::Rect& frame);
    // Just above a content of `frame`'s size: (0, -h, w, h), with a 1-point border thickness.
    static std::shared_ptr<RefreshTableHeaderView> createRelativeToFrame(const cg::Rect& frame);

    RefreshState state() const { return m_state; }
    // Any number: states outside the four change nothing visible but are kept.
    void setState(int);
    void setState(RefreshState state) { setState(int(state)); }
    int rawState() const { return m_rawState; }
    void setLastRefreshDate(std::optional<ns::Date>);
    void setCurrentDate();

    const cg::Color& bottomBorderColor() const { return m_bottomBorderColor; }
    void setBottomBorderColor(const cg::Color& color) { m_bottomBorderColor = color; }
    double bottomBorderThickness() const { return m_bottomBorderThickness; }
    void setBottomBorderThickness(double thickness) { m_bottomBorderThickness = thickness; }

    const std::shared_ptr<ui::Label>& lastUpdatedLabel() const { return m_lastUpdatedLabel; }
    const std::shared_ptr<ui::Label>& statusLabel() const { return m_statusLabel; }
    const std::shared_ptr<ui::Layer>& arrowImage() const { return m_arrowImage; }
    const std::shared_ptr<ui::ActivityIndicatorView>& activityView() const { return m_activityView; }

    void layoutSubviews() override;
    std::string className() const override { return "RefreshTableHeaderView"; }

    static constexpr double kArrowTurnDuration = 0.18;

protected:
    friend class ui::View;
    explicit RefreshTableHeaderView(const cg::Rect& frame);
    void didCreate() override;

private:
    void turnArrow(const cg::AffineTransform&, bool animated);

    std::shared_ptr<ui::Label> m_lastUpdatedLabel;
    std::shared_ptr<ui::Label> m_statusLabel;
    std::shared_ptr<ui::Layer> m_arrowImage;
    std::shared_ptr<ui::ActivityIndicatorView> m_activityView;
    RefreshState m_state { RefreshState::Pulling };
    int m_rawState { 0 };
    cg::Color m_bottomBorderColor;
    double m_bottomBorderThickness { 0 };
};
