#pragma once

#include "cg/Font.h"
#include "ui/TableViewCell.h"

#include <string>

// A row of the Today tab: the year on the left, the event's text wrapped below any length, and a
// share button at the right. On the pad it draws its own separator.
class HistoryTableViewCell : public ui::TableViewCell {
public:
    static std::shared_ptr<HistoryTableViewCell> create(ui::TableViewCellStyle, std::string reuseIdentifier);

    // The event text's font and the width it wraps in, for a row or table of width `width`.
    static cg::Font detailFont();
    static double detailWidth(double width);
    // The height of an event text wrapped by characters in that width; from system 7 with a line
    // spacing of 7.
    static double detailHeight(const std::string& text, double width);

    void layoutSubviews() override;
    void drawRect(cg::Context&, const cg::Rect&) override;
    std::string className() const override { return "HistoryTableViewCell"; }

protected:
    friend class ui::View;
    explicit HistoryTableViewCell(std::string reuseIdentifier);
    void didCreate() override;
};
