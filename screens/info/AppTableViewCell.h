#pragma once

#include "ui/TableViewCell.h"

#include <cstdint>
#include <memory>
#include <string>

class Image;

// A table row showing an application's icon from the image store: the icon's address names the
// store's picture object, whose arrival redraws the row; a placeholder shows until then.
class AppTableViewCell : public ui::TableViewCell {
public:
    static std::shared_ptr<AppTableViewCell> create(ui::TableViewCellStyle, std::string reuseIdentifier);
    ~AppTableViewCell() override;

    const std::string& imageURL() const { return m_imageURL; }
    // A new address drops the old picture object and observes the new one's picture; the same
    // address again changes nothing.
    void setImageURL(const std::string&);
    const std::shared_ptr<Image>& imageObject() const { return m_imageObject; }
    void setImageObject(std::shared_ptr<Image>);

    void layoutSubviews() override;
    void drawRect(cg::Context&, const cg::Rect&) override;
    void prepareForReuse() override;
    std::string className() const override { return "AppTableViewCell"; }

protected:
    friend class ui::View;
    using ui::TableViewCell::TableViewCell;

private:
    void stopObserving();

    std::string m_imageURL;
    std::shared_ptr<Image> m_imageObject;
    uint64_t m_observer { 0 };
};
