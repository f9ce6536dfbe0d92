#pragma once

#include "ui/View.h"

// The hour ruler beside the week grid: 7 AM to 10 PM with "NOON" between, on the grid's rows.
class VeltraneSideView : public ui::View {
public:
    static std::shared_ptr<VeltraneSideView> create(const cg::Rect& frame);

    void layoutSubviews() override;
    void drawRect(cg::Context&, const cg::Rect&) override;
    std::string className() const override { return "VeltraneSideView"; }

protected:
    friend class ui::View;
    explicit VeltraneSideView(const cg::Rect& frame);
};
