/*
 * Draws an exam's header by hand: a background picture, the name, the date if there is one, and
 * either the count of days left or a word for today or finished. setExam stores the exam and asks
 * for a redraw, and drawRect then reads everything afresh from it. The layout runs from right to
 * left, since the unit's width fixes where the count ends and the count's width fixes how much
 * room the name has.
 */
#include "screens/exams/ExamHeaderView.h"

#include "cg/Context.h"
#include "cg/Image.h"
#include "cg/Text.h"
#include "model/Exam.h"
#include "ns/Bundle.h"
#include "ns/DateFormatter.h"
#include "ns/Format.h"

#include <algorithm>

std::shared_ptr<ExamHeaderView> ExamHeaderView::create(const cg::Rect& frame) { return make<ExamHeaderView>(frame); }

void ExamHeaderView::setExam(std::shared_ptr<Exam> exam)
{
    m_exam = std::move(exam);
    setNeedsDisplay();
}

void ExamHeaderView::drawRect(cg::Context& context, const cg::Rect&)
{
    // Drawn before the null check, so a header without an exam still shows its background.
    context.drawImageAtPoint(cg::Image::named("BackgroundTestTableUP"), { 0, 0 });
    if (!m_exam)
        return;
    cg::TextStyle nameStyle;
    nameStyle.font = cg::Font::boldSystemFont(18);
    nameStyle.lineBreakMode = cg::LineBreakMode::TruncateTail;
    nameStyle.numberOfLines = 1;
    int countDown = m_exam->countDown();
    if (countDown >= 1) {
        context.setFillColor(cg::Color::white(1.0 / 3));
        context.drawTextAtPoint(
            ns::localizedString("ExamHeaderCountdownLeftText"), { 23, 62 }, cg::Font::systemFont(13));
        auto count = ns::format("%d", countDown);
        auto countFont = cg::Font::fontWithName("HiraKakuProN-W6", 62);
        double countWidth = cg::widthOfText(count, countFont);
        // The unit after the count sits at x 280 when it fits there; a longer one ("days") moves
        // the count and itself left so that it ends inside the header.
        auto unit = ns::localizedString("ExamHeaderCountdownRightText");
        auto unitFont = cg::Font::systemFont(17);
        // If the width less the margin and the unit comes to 250, the unit starts at 250 and the
        // count ends at 240. A count 70 wide then starts at 170, leaving the name 170 - 23 = 147
        // points.
        double unitX = std::min(280.0, bounds().width() - kUnitMargin - cg::widthOfText(unit, unitFont));
        double countEnd = unitX - 10;
        context.setFillColor(cg::Color::black());
        context.drawTextAtPoint(count, { countEnd - countWidth, 60 }, countFont);
        context.drawTextAtPoint(unit, { unitX, 95 }, unitFont);
        context.drawText(m_exam->name(), { 23, 82, countEnd - countWidth - 23, 30 }, nameStyle);
    } else {
        auto key = m_exam->isOverdue() ? "ExamHeaderCountdownFinishText" : "ExamHeaderCountdownTodayText";
        context.setFillColor(cg::Color::black());
        context.drawTextAtPoint(ns::localizedString(key), { 235, 85 }, cg::Font::systemFont(17));
        // The name's box ends at 23 + 212 = 235, just where the word begins, so a long name is cut
        // off before reaching it.
        context.drawText(m_exam->name(), { 23, 84, 212, 30 }, nameStyle);
    }
    if (auto date = m_exam->date()) {
        context.setFillColor(cg::Color::white(2.0 / 3));
        context.drawTextAtPoint(ns::DateFormatter::localizedStringFromDate(
                                    *date, ns::DateFormatterStyle::Short, ns::DateFormatterStyle::Short),
            { 23, 110 }, cg::Font::fontWithName("Hiragino Kaku Gothic ProN", 12));
    }
}
