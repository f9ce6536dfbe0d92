/*
 * Declares the table cell for one account of the follow list. A caller makes it with create, fills
 * it with buildRowWithDict each time it is used for a row, and then sets the mark with
 * isAccessoryChecked.
 */
#pragma once

#include "ns/Value.h"
#include "ui/TableViewCell.h"

class QVSimpleImageView;
namespace ui {
class ImageView;
class Label;
} // namespace ui

// A row of the follow-us list: the account's avatar and name and a check mark.
class QVFollowViewCell : public ui::TableViewCell {
public:
    static std::shared_ptr<QVFollowViewCell> create(const std::string& reuseIdentifier);

    const std::shared_ptr<QVSimpleImageView>& avatar() const { return m_avatar; }
    const std::shared_ptr<ui::Label>& nameLabel() const { return m_nameLabel; }
    const std::shared_ptr<ui::ImageView>& accessory() const { return m_accessory; }
    bool isChecked() const { return m_checked; }
    bool isUserChecked() const { return m_userChecked; }

    void buildRowWithDict(const ns::Dictionary& entry);
    // A setter despite its name: it stores the state and swaps the mark's image. isChecked() reads
    // the state back.
    void isAccessoryChecked(bool checked);
    void layoutSubviews() override;

    std::string className() const override { return "QVFollowViewCell"; }

protected:
    friend class ui::View;
    explicit QVFollowViewCell(std::string reuseIdentifier);
    void didCreate() override;

private:
    void checkFromEntry(const ns::Dictionary& entry);

    // Null until the first buildRowWithDict, and replaced by later calls unless the picture's
    // address is unchanged, so a pointer kept from outside can go stale.
    std::shared_ptr<QVSimpleImageView> m_avatar;
    std::shared_ptr<ui::Label> m_nameLabel;
    std::shared_ptr<ui::ImageView> m_accessory;
    bool m_checked { false };
    bool m_userChecked { false };
};
