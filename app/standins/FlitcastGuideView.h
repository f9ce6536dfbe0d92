#pragma once

#include "ui/View.h"

// FIXME: a stand-in for the nearby-transfer guide overlay until the sharing code brings its own: a
// dimmed overlay with one line of text that goes away when tapped.
class FlitcastGuideView : public ui::View {
public:
    static std::shared_ptr<FlitcastGuideView> create(const cg::Rect& frame, bool showMask);
    void touchesEnded(const ui::TouchSet&, ui::Event&) override;
    std::string className() const override { return "FlitcastGuideView"; }

protected:
    friend class ui::View;
    FlitcastGuideView(const cg::Rect& frame, bool showMask);
    void didCreate() override;

private:
    bool m_showMask;
};
