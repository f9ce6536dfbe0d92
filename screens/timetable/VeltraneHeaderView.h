#pragma once

#include "ui/View.h"

#include <string>
#include <vector>

// The weekday header above the week grid: the names Monday to Sunday over the grid's columns,
// today's in blue, over the "HeaderBackground" picture, with a soft shadow below.
class VeltraneHeaderView : public ui::View {
public:
    static std::shared_ptr<VeltraneHeaderView> create(const cg::Rect& frame);

    // The weekday names of the last drawing (Sunday first, as the date formatter gives them).
    const std::vector<std::string>& weekdays() const { return m_weekdays; }
    // The left offset of the first column (the hour ruler's width) and the column width, for the
    // device and the interface's orientation.
    static double leftOffset();
    static double columnWidth();

    void layoutSubviews() override;
    void drawRect(cg::Context&, const cg::Rect&) override;
    std::string className() const override { return "VeltraneHeaderView"; }

protected:
    friend class ui::View;
    explicit VeltraneHeaderView(const cg::Rect& frame);

private:
    std::vector<std::string> m_weekdays;
};
