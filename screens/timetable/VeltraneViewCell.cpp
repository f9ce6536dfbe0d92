/*
 * Builds a table row out of four labels and restyles it on every layout pass. didCreate makes the
 * labels and backgrounds once; the accessors hand the labels out to be filled. The setters for the
 * expired and active flags only store the value and ask for layout, so a new state shows once
 * layoutSubviews has run. There the two right-hand labels are measured and placed first, because
 * the left-hand ones take their widths from them.
 */
#include "screens/timetable/VeltraneViewCell.h"

#include "cg/Image.h"
#include "dev/Device.h"
#include "ui/ImageView.h"
#include "ui/Label.h"
#include "ui/Layer.h"

namespace {

using dev::isPad;

const cg::Color kFadedGrey = cg::Color::white(150 / 255.0, 0.6);
const cg::Color kOrange { 243 / 255.0, 150 / 255.0, 0, 1 };

std::shared_ptr<ui::Label> makeLabel(const cg::Font& font)
{
    auto label = ui::Label::create();
    label->setFont(font);
    label->setBackgroundColor(cg::Color::clear());
    return label;
}

std::shared_ptr<ui::ImageView> background(const char* name, int leftCap, int topCap)
{
    auto image = cg::Image::named(name);
    // A picture that cannot be found leaves the row with an image view that has no image.
    return ui::ImageView::create(image ? image->stretchableImage(leftCap, topCap) : nullptr);
}

} // namespace

// The requested style is ignored: the constructor passes Value1 for every row.
std::shared_ptr<VeltraneViewCell> VeltraneViewCell::create(ui::TableViewCellStyle, std::string reuseIdentifier)
{
    return make<VeltraneViewCell>(std::move(reuseIdentifier));
}

VeltraneViewCell::VeltraneViewCell(std::string reuseIdentifier)
    : TableViewCell(ui::TableViewCellStyle::Value1, std::move(reuseIdentifier))
{
}

void VeltraneViewCell::didCreate()
{
    TableViewCell::didCreate();
    bool pad = isPad();
    m_nameLabel = makeLabel(cg::Font::boldSystemFont(pad ? 22 : 17));
    m_noteLabel = makeLabel(cg::Font::systemFont(pad ? 17 : 12));
    m_noteLabel->setTextColor(kFadedGrey);
    m_noteLabel->setShadowColor(cg::Color::whiteColor());
    m_noteLabel->setShadowOffset({ 0, 1 });
    m_timeLabel = makeLabel(cg::Font::boldSystemFont(pad ? 22 : 17));
    m_timeLabel->setTextColor(cg::Color::white(150 / 255.0));
    m_timeLabel->setShadowColor(cg::Color::whiteColor());
    m_timeLabel->setShadowOffset({ 0, 1 });
    m_statusLabel = makeLabel(cg::Font::boldSystemFont(pad ? 18 : 13.5));
    m_statusLabel->setTextColor(cg::Color::whiteColor());
    m_statusLabel->setBackgroundColor(kOrange);
    m_statusLabel->setTextAlignment(cg::TextAlignment::Center);
    m_statusLabel->layer()->setCornerRadius(4);
    // Pointers to the members spare a copy of each shared pointer; all four labels must exist by
    // now.
    for (auto* label : { &m_nameLabel, &m_noteLabel, &m_timeLabel, &m_statusLabel })
        contentView()->addSubview(*label);
    if (pad) {
        setBackgroundView(background("ButtonVeltraneList", 0, 0));
        setSelectedBackgroundView(background("ButtonVeltraneListHighlighted", 15, 0));
    } else {
        setBackgroundView(background("ButtonVeltraneList", 2, 26));
        setSelectedBackgroundView(background("ButtonVeltraneListHighlighted", 2, 26));
    }
}

void VeltraneViewCell::layoutSubviews()
{
    TableViewCell::layoutSubviews();
    bool pad = isPad();
    double w = contentView()->bounds().width();
    // Set on every pass, since a reused row may have changed state; this replaces the colours
    // given in didCreate.
    m_nameLabel->setTextColor(m_isExpired ? kFadedGrey : cg::Color::black());
    m_timeLabel->setTextColor(m_isExpired ? kFadedGrey : cg::Color::white(100 / 255.0));
    // Expired wins over active: a row with both flags set loses its orange badge.
    if (m_isExpired || !m_isActive) {
        m_statusLabel->setTextColor(kFadedGrey);
        m_statusLabel->setBackgroundColor(cg::Color::clear());
    } else {
        m_statusLabel->setTextColor(cg::Color::whiteColor());
        m_statusLabel->setBackgroundColor(kOrange);
    }
    // Measured on one line of any width: a reused row's labels keep the widths of the texts they
    // had, and "Next week" in a label sized for no status would be cut.
    double timeWidth = m_timeLabel->sizeThatFits({}).width;
    double statusWidth = m_statusLabel->sizeThatFits({}).width;
    m_timeLabel->setFrame({ w - 20 - timeWidth, pad ? 15.0 : 10.0, timeWidth, 20 });
    // The extra 10 pads the centred text, and the right edge stays at w - 20: with w 320 and a
    // text 60 wide, the badge runs from 230 to 300.
    m_statusLabel->setFrame({ w - 20 - statusWidth - 10, pad ? 41.0 : 31.0, statusWidth + 10, pad ? 22.0 : 18.0 });
    m_statusLabel->setHidden(m_statusLabel->text().empty());
    double left = pad ? 18 : 20;
    // Ends short of the time: on the phone, a time at x 220 gives a width of 180 from 20, a gap of
    // 20.
    m_nameLabel->setFrame({ left, pad ? 15.0 : 10.0, m_timeLabel->frame().x() - 40, pad ? 25.0 : 20.0 });
    m_noteLabel->setFrame({ left, pad ? 45.0 : 35.0, m_statusLabel->frame().x() - 40, pad ? 20.0 : 15.0 });
}
