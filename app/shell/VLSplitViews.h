#pragma once

#include "ui/View.h"

#include <memory>

class VLSplitViewController;

// The bar between the split view's panes. Style 0 draws nothing of its own (its black background
// shows); style 1 is a light pane splitter with edge lines and a grip. While dragging is allowed, a
// finger moving on it moves the split position by the distance moved along the split axis.
class VLSplitDividerView : public ui::View {
public:
    static std::shared_ptr<VLSplitDividerView> create(VLSplitViewController*);

    bool allowsDragging() const { return m_allowsDragging; }
    void setAllowsDragging(bool);
    void setSplitViewController(VLSplitViewController* controller) { m_splitViewController = controller; }

    void drawRect(cg::Context&, const cg::Rect&) override;
    void touchesMoved(const ui::TouchSet&, ui::Event&) override;
    std::string className() const override { return "VLSplitDividerView"; }

protected:
    friend class ui::View;
    explicit VLSplitDividerView(VLSplitViewController*);

private:
    VLSplitViewController* m_splitViewController; // not owned
    bool m_allowsDragging { false };
};

// Two quarter-circle corner pieces of `cornerRadius`, in the corner colour, at the two ends of the
// view: positions 0 and 1 are the leading and trailing sides of a side-by-side split, 2 and 3 the
// top and bottom of a stacked one.
class VLSplitCornersView : public ui::View {
public:
    static std::shared_ptr<VLSplitCornersView> create(const cg::Rect&, VLSplitViewController*);

    double cornerRadius() const { return m_cornerRadius; }
    void setCornerRadius(double);
    int cornersPosition() const { return m_cornersPosition; }
    void setCornersPosition(int);
    const cg::Color& cornerBackgroundColor() const { return m_cornerColor; }
    void setCornerBackgroundColor(const cg::Color&);

    void drawRect(cg::Context&, const cg::Rect&) override;
    std::string className() const override { return "VLSplitCornersView"; }

protected:
    friend class ui::View;
    VLSplitCornersView(const cg::Rect&, VLSplitViewController*);

private:
    VLSplitViewController* m_splitViewController; // not owned
    double m_cornerRadius { 0 };
    int m_cornersPosition { 0 };
    cg::Color m_cornerColor { cg::Color::black() };
};
