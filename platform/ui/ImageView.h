#pragma once

#include "ui/View.h"

namespace cg {
class Image;
}

namespace ui {

enum class ContentMode { ScaleToFill, ScaleAspectFit, ScaleAspectFill, Center };

// Shows an image in its bounds (through its layer's contents).
class ImageView : public View {
public:
    // Sized to the image (zero size without one).
    static std::shared_ptr<ImageView> create(std::shared_ptr<const cg::Image>);
    static std::shared_ptr<ImageView> create(const cg::Rect& frame);

    const std::shared_ptr<const cg::Image>& image() const { return m_image; }
    void setImage(std::shared_ptr<const cg::Image>);
    ContentMode contentMode() const { return m_contentMode; }
    void setContentMode(ContentMode);
    cg::Size sizeThatFits(cg::Size) const override;
    std::string className() const override { return "UIImageView"; }

protected:
    friend class View;
    explicit ImageView(const cg::Rect& frame);

private:
    std::shared_ptr<const cg::Image> m_image;
    ContentMode m_contentMode { ContentMode::ScaleToFill };
};

} // namespace ui
