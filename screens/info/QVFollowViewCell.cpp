/*
 * Builds and refills one row of the follow list. The name label and the check mark are made once
 * and live as long as the cell, while the avatar is replaced whenever a row needs another picture.
 * buildRowWithDict fills the row from a feed entry, and the list controller then calls
 * isAccessoryChecked with its own idea of whether the account is ticked, so that call has to come
 * last.
 */
#include "screens/info/QVFollowViewCell.h"

#include "cg/Font.h"
#include "cg/Image.h"
#include "dev/Device.h"
#include "kitui/QVKitUI.h"
#include "kitui/QVSimpleImageView.h"
#include "ui/ImageView.h"
#include "ui/Label.h"

namespace {

constexpr const char* kSelectImage = "QVAppKitResource.bundle/ButtonWeiboSelect";
constexpr const char* kSelectedImage = "QVAppKitResource.bundle/ButtonWeiboSelected";

// Numbers count too, so 1 is true and 0 is false; a missing value or a string such as "true" is
// false.
bool isTrue(const ns::Value* value) { return value && (value->isBool() || value->isNumber()) && value->boolValue(); }

// A missing or non-string value becomes empty text, which also clears the name a reused cell
// showed before.
std::string stringOf(const ns::Value* value) { return value && value->isString() ? value->string() : std::string(); }

} // namespace

std::shared_ptr<QVFollowViewCell> QVFollowViewCell::create(const std::string& reuseIdentifier)
{
    return make<QVFollowViewCell>(reuseIdentifier);
}

QVFollowViewCell::QVFollowViewCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier))
{
}

// Runs before any row is filled: buildRowWithDict and isAccessoryChecked use the label and the
// image without a null check.
void QVFollowViewCell::didCreate()
{
    ui::TableViewCell::didCreate();
    setSelectionStyle(ui::TableViewCellSelectionStyle::None);
    m_nameLabel = ui::Label::create({ 60, 0, 200, 50 });
    m_nameLabel->setTextColor(cg::Color(75 / 255.0, 74 / 255.0, 72 / 255.0, 1));
    m_nameLabel->setFont(cg::Font::boldSystemFont(15));
    m_nameLabel->setBackgroundColor(cg::Color::clear());
    m_nameLabel->setAdjustsFontSizeToFitWidth(false);
    m_nameLabel->setShadowColor(cg::Color(1, 1, 1, 0.5));
    m_nameLabel->setShadowOffset({ 0, 1 });
    contentView()->addSubview(m_nameLabel);
    m_accessory = ui::ImageView::create(cg::Image::named(kSelectImage));
    m_accessory->setFrame({ dev::Device::current().isPad() ? 440.0 : 270.0, 15, 25, 25 });
    contentView()->addSubview(m_accessory);
}

void QVFollowViewCell::layoutSubviews()
{
    ui::TableViewCell::layoutSubviews();
    // The mark follows the row's right edge, replacing the starting position from didCreate: a row
    // 320 wide puts it at 270, one 490 wide at 440.
    if (m_accessory)
        m_accessory->setFrame({ bounds().width() - 50, 15, 25, 25 });
}

void QVFollowViewCell::buildRowWithDict(const ns::Dictionary& entry)
{
    m_nameLabel->setText(stringOf(entry.find("name")));
    // An empty address counts as absent, so it is never handed to the picture loader.
    auto optionalString = [](const ns::Value* value) -> std::optional<std::string> {
        if (value && value->isString() && !value->string().empty())
            return value->string();
        return std::nullopt;
    };
    auto url = QVKitUI::objectWithObject(
        optionalString(entry.find("pic")), optionalString(entry.find("pic_2x")), std::optional<std::string>());
    // A row built again for the same picture (the pad's sheet lays its table out more than once)
    // keeps the avatar it shows or is loading: a new one would start over with its spinner.
    if (m_avatar && url && m_avatar->URL() == *url)
        return checkFromEntry(entry);
    // The old avatar has to leave the row first, or a reused cell would stack pictures on top of
    // each other.
    if (m_avatar)
        m_avatar->removeFromSuperview();
    m_avatar = QVSimpleImageView::create({ 20, 10, 30, 30 });
    m_avatar->setClipsToBounds(true);
    m_avatar->setBackgroundColor(cg::Color::clear());
    contentView()->addSubview(m_avatar);
    // Without an address the new avatar stays empty, so the row does not keep the previous
    // account's picture.
    if (url)
        m_avatar->asyncLoadWithURL(*url);
    checkFromEntry(entry);
}

// Can only tick, never untick: an entry that is not "checked" leaves the mark of a reused cell as
// it was, and the caller has to set it.
void QVFollowViewCell::checkFromEntry(const ns::Dictionary& entry)
{
    if (isTrue(entry.find("checked")) && !m_userChecked)
        isAccessoryChecked(true);
}

void QVFollowViewCell::isAccessoryChecked(bool checked)
{
    m_checked = checked;
    m_accessory->setImage(cg::Image::named(checked ? kSelectedImage : kSelectImage));
}
