/*
 * Puts a picture on screen by handing it to the view's layer, with no drawing code of its own. The
 * same image pointer is kept here to answer size questions, and the content mode is translated
 * into the layer's gravity, which decides how the picture is scaled. Both factories turn user
 * interaction off.
 */
#include "ui/ImageView.h"

#include "cg/Image.h"
#include "ui/Layer.h"

namespace ui {

std::shared_ptr<ImageView> ImageView::create(std::shared_ptr<const cg::Image> image)
{
    cg::Rect frame;
    // The size has to be read before the pointer is moved into setImage() below, which leaves this
    // one null.
    if (image)
        frame.size = image->size();
    auto view = make<ImageView>(frame);
    view->setUserInteractionEnabled(false);
    view->setImage(std::move(image));
    return view;
}

std::shared_ptr<ImageView> ImageView::create(const cg::Rect& frame)
{
    auto view = make<ImageView>(frame);
    view->setUserInteractionEnabled(false);
    return view;
}

ImageView::ImageView(const cg::Rect& frame)
    : View(frame)
{
}

void ImageView::setImage(std::shared_ptr<const cg::Image> image)
{
    m_image = std::move(image);
    layer()->setContents(m_image);
    setNeedsDisplay();
}

void ImageView::setContentMode(ContentMode mode)
{
    m_contentMode = mode;
    switch (mode) {
    case ContentMode::ScaleToFill:
        layer()->setContentsGravity(ContentsGravity::Resize);
        break;
    case ContentMode::ScaleAspectFit:
        layer()->setContentsGravity(ContentsGravity::ResizeAspect);
        break;
    case ContentMode::ScaleAspectFill:
        layer()->setContentsGravity(ContentsGravity::ResizeAspectFill);
        break;
    case ContentMode::Center:
        layer()->setContentsGravity(ContentsGravity::Center);
        break;
    }
}

cg::Size ImageView::sizeThatFits(cg::Size) const { return m_image ? m_image->size() : cg::Size {}; }

} // namespace ui
