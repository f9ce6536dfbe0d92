/*
 * Keeps a cell's icon in step with a shared picture object. setImageURL swaps the object,
 * setImageObject moves the observer along with it, and a change only asks for layout;
 * layoutSubviews then picks the object's picture or the placeholder. Reuse goes down the same path
 * with an empty address.
 */
#include "screens/info/AppTableViewCell.h"

#include "cg/Context.h"
#include "cg/Image.h"
#include "kit/PMImageHandler.h"
#include "ui/ImageView.h"

std::shared_ptr<AppTableViewCell> AppTableViewCell::create(ui::TableViewCellStyle style, std::string reuseIdentifier)
{
    return make<AppTableViewCell>(style, std::move(reuseIdentifier));
}

AppTableViewCell::~AppTableViewCell() { stopObserving(); }

void AppTableViewCell::stopObserving()
{
    if (m_imageObject && m_observer)
        m_imageObject->removeImageObserver(m_observer);
    // Zero means no observer, so a second call does nothing.
    m_observer = 0;
}

void AppTableViewCell::setImageObject(std::shared_ptr<Image> object)
{
    if (object == m_imageObject)
        return;
    stopObserving();
    m_imageObject = std::move(object);
    if (!m_imageObject)
        return;
    // Held weakly, so the observer kept by the picture object doesn't keep the cell alive.
    std::weak_ptr<ui::View> weak = shared_from_this();
    m_observer = m_imageObject->addImageObserver([weak](Image&) {
        if (auto self = weak.lock())
            self->setNeedsLayout();
    });
    setNeedsLayout();
}

void AppTableViewCell::setImageURL(const std::string& url)
{
    if (url == m_imageURL)
        return;
    m_imageURL = url;
    setImageObject(url.empty() ? nullptr : PMImageHandler::imageObjectWithID(url));
    // With no object, setImageObject returns before asking for layout, and the old icon would stay
    // without this.
    if (url.empty())
        setNeedsLayout();
}

void AppTableViewCell::layoutSubviews()
{
    auto picture = m_imageObject ? m_imageObject->image() : nullptr;
    if (picture)
        imageView()->setImage(std::move(picture));
    else
        imageView()->setImage(cg::Image::named("app_icon_placeholder"));
    ui::TableViewCell::layoutSubviews();
}

void AppTableViewCell::drawRect(cg::Context& context, const cg::Rect& rect)
{
    ui::TableViewCell::drawRect(context, rect);
    if (auto line = cg::Image::named("BackgroundMoreLine"))
        context.drawImageAtPoint(line, { 0, 60 });
}

void AppTableViewCell::prepareForReuse()
{
    ui::TableViewCell::prepareForReuse();
    setImageURL({});
}
