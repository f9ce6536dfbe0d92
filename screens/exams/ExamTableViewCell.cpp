/*
 * Builds and lays out one table row that shows either an exam it is given or texts its owner
 * writes into the labels. The views are made once in didCreate; setExam keeps the exam, picks the
 * background and asks for layout, and layoutSubviews then writes the texts and places the views.
 * Without an exam, layout leaves the texts alone and only places the labels around them.
 * prepareForReuse drops the exam and the texts, so the next user of the row starts with empty
 * labels.
 */
#include "screens/exams/ExamTableViewCell.h"

#include "cg/Image.h"
#include "cg/Text.h"
#include "dev/Device.h"
#include "model/Exam.h"
#include "ns/Bundle.h"
#include "ns/DateFormatter.h"
#include "ns/Format.h"
#include "ui/ImageView.h"
#include "ui/Label.h"

#include <algorithm>
#include <cmath>

namespace {

using dev::isPad;

std::shared_ptr<ui::Label> makeLabel(const cg::Font& font, cg::TextAlignment alignment)
{
    auto label = ui::Label::create();
    label->setBackgroundColor(cg::Color::clear());
    label->setFont(font);
    label->setTextAlignment(alignment);
    return label;
}

// Measures the text the label holds now, so layoutSubviews has to write the texts before it places
// the labels.
cg::Size textSize(const ui::Label& label) { return cg::sizeWithFont(label.text(), label.font()); }

// A label of its text's size centred on x with its top at y.
void centre(ui::Label& label, double x, double top)
{
    auto size = textSize(label);
    label.setFrame({ x - size.width / 2, top, size.width, size.height });
}

} // namespace

std::shared_ptr<ExamTableViewCell> ExamTableViewCell::create(std::string reuseIdentifier)
{
    return make<ExamTableViewCell>(std::move(reuseIdentifier));
}

ExamTableViewCell::ExamTableViewCell(std::string reuseIdentifier)
    : TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier))
{
}

void ExamTableViewCell::didCreate()
{
    TableViewCell::didCreate();
    bool pad = isPad();
    auto grey = cg::Color::white(2.0 / 3);
    m_nameLabel = makeLabel(cg::Font::systemFont(pad ? 18 : 14), cg::TextAlignment::Left);
    m_dateLabel
        = makeLabel(cg::Font::fontWithName("Hiragino Kaku Gothic ProN", pad ? 15 : 12), cg::TextAlignment::Left);
    m_dateLabel->setTextColor(grey);
    m_placeLabel
        = makeLabel(cg::Font::fontWithName("Hiragino Kaku Gothic ProN", pad ? 15 : 12), cg::TextAlignment::Right);
    m_placeLabel->setTextColor(grey);
    m_countDownLabel = makeLabel(cg::Font::fontWithName("HiraKakuProN-W6", pad ? 28 : 23), cg::TextAlignment::Center);
    // The "Today" frame in layoutSubviews can be narrower than its word; the font then shrinks to
    // fit.
    m_countDownLabel->setAdjustsFontSizeToFitWidth(true);
    m_dayLabel
        = makeLabel(cg::Font::fontWithName("Hiragino Kaku Gothic ProN", pad ? 18 : 13), cg::TextAlignment::Center);
    m_happyView = ui::ImageView::create(cg::Image::named("examFinished"));
    for (auto view : std::initializer_list<std::shared_ptr<ui::View>> {
             m_nameLabel, m_dateLabel, m_placeLabel, m_countDownLabel, m_dayLabel, m_happyView })
        contentView()->addSubview(view);
    setBackgroundImages("ButtonTestTableList", "ButtonTestTableListHighlighted");
}

void ExamTableViewCell::setBackgroundImages(const char* normal, const char* selected)
{
    m_backgroundName = normal;
    setBackgroundView(ui::ImageView::create(cg::Image::named(normal)));
    setSelectedBackgroundView(ui::ImageView::create(cg::Image::named(selected)));
}

void ExamTableViewCell::setExam(std::shared_ptr<Exam> exam)
{
    // Compares pointers, not contents: the same object again changes nothing and asks for no
    // layout. prepareForReuse empties m_exam, so a reused row takes the full path even for the
    // exam it showed before.
    if (exam == m_exam)
        return;
    m_exam = std::move(exam);
    int countDown = m_exam ? m_exam->countDown() : 0;
    // Yellow marks the last two weeks: 14 days is yellow, 15 is plain, and so is 0 or less.
    // layoutSubviews turns its text white at the same limit, so the two must change together.
    if (countDown >= 1 && countDown <= 14)
        setBackgroundImages("ButtonTestTableListYellow", "ButtonTestTableListYellowHighlighted");
    else
        setBackgroundImages("ButtonTestTableList", "ButtonTestTableListHighlighted");
    setNeedsLayout();
}

void ExamTableViewCell::prepareForReuse()
{
    TableViewCell::prepareForReuse();
    // With the exam gone, layoutSubviews no longer writes texts. The backgrounds and the picture's
    // visibility are not reset here.
    m_exam.reset();
    for (auto& label : { m_nameLabel, m_dateLabel, m_placeLabel, m_countDownLabel, m_dayLabel })
        label->setText({});
}

void ExamTableViewCell::layoutSubviews()
{
    TableViewCell::layoutSubviews();
    bool pad = isPad();
    double w = contentView()->bounds().width();
    // The middle of the count column, measured from the right edge: a phone row 320 wide gives
    // 280.
    double countX = w - (pad ? 61 : 40);
    bool today = false;
    if (m_exam) {
        int countDown = m_exam->countDown();
        auto black = cg::Color::black();
        if (countDown >= 1) {
            auto colour = countDown >= 15 ? black : cg::Color::whiteColor();
            m_countDownLabel->setText(ns::format("%d", countDown));
            m_countDownLabel->setTextColor(colour);
            m_dayLabel->setText(ns::localizedString("days"));
            m_dayLabel->setTextColor(colour);
            m_happyView->setHidden(true);
        } else if (!m_exam->isOverdue()) {
            // The day count is used up but the exam is not yet overdue. The flag gives the word
            // its own frame further down.
            today = true;
            m_countDownLabel->setText(ns::localizedString("Today"));
            m_countDownLabel->setTextColor(black);
            m_dayLabel->setText({});
            m_dayLabel->setTextColor(cg::Color(1, 0, 0));
            m_happyView->setHidden(true);
        } else {
            m_countDownLabel->setTextColor(black);
            m_dayLabel->setText({});
            m_dayLabel->setTextColor(cg::Color(1, 0, 0));
            m_happyView->setHidden(false);
        }
        m_nameLabel->setText(m_exam->name());
        m_placeLabel->setText(m_exam->givenPlace().value_or(ns::localizedString("ExamDetailPageUnknowPlace")));
        auto date = m_exam->date();
        m_dateLabel->setText(date ? ns::DateFormatter::localizedStringFromDate(
                                 *date, ns::DateFormatterStyle::Medium, ns::DateFormatterStyle::Short)
                                  : std::string());
    }

    m_nameLabel->setFrame(pad ? cg::Rect { 20, 10, w - 160, 30 } : cg::Rect { 20, 6, w - 120, 30 });
    centre(*m_countDownLabel, countX, pad ? 12 : 10);
    centre(*m_dayLabel, countX, pad ? 40 : 35);
    if (m_exam)
        m_placeLabel->setFrame(pad ? cg::Rect { 220, 40, 120, 30 } : cg::Rect { 160, 28, 70, 30 });
    else
        m_placeLabel->setFrame({});
    // The date gives up the width the place takes: in a phone row of 320 it gets 170 beside a
    // place of 70, and 240 when there is no exam and the place has no width.
    double placeWidth = m_placeLabel->frame().width();
    m_dateLabel->setFrame(
        pad ? cg::Rect { 20, 40, w - 180 - placeWidth, 30 } : cg::Rect { 20, 28, w - 80 - placeWidth, 30 });
    if (today) {
        // Caps the word's width: on a phone, a text 72 wide gets 60 and starts at 250 when countX
        // is 280.
        double width = std::min(pad ? 80.0 : 60.0, textSize(*m_countDownLabel).width);
        auto size = textSize(*m_countDownLabel);
        m_countDownLabel->setFrame({ countX - width / 2, pad ? 20.0 : 15.0, width, size.height });
    }
    // Comes last because it follows the count label's final centre.
    m_happyView->setCenter({ m_countDownLabel->center().x, bounds().height() / 2 });
}
