#include "screens/info/SinglePhotoViewCell.h"

#include "cg/Image.h"
#include "http/HTDownloadCache.h"
#include "http/HTRequest.h"
#include "kit/QVLoadPolicy.h"
#include "ns/FileManager.h"
#include "ns/URL.h"
#include "ui/ImageView.h"
#include "ui/SimpleControls.h"

std::shared_ptr<SinglePhotoViewCell> SinglePhotoViewCell::create(const cg::Rect& frame)
{
    return make<SinglePhotoViewCell>(frame);
}

SinglePhotoViewCell::SinglePhotoViewCell(const cg::Rect& frame)
    : View(frame)
{
}

void SinglePhotoViewCell::didCreate()
{
    setClipsToBounds(true);
    setBackgroundColor(cg::Color::white(1.0 / 3));
    auto size = bounds().size;
    m_activity = ui::ActivityIndicatorView::create(ui::ActivityIndicatorStyle::White);
    m_activity->setFrame({ (size.width - 20) / 2, (size.height - 20) / 2, 20, 20 });
    addSubview(m_activity);
}

void SinglePhotoViewCell::resetActivity(const cg::Rect& frame)
{
    bool animating = m_activity->isAnimating();
    m_activity->removeFromSuperview();
    m_activity = ui::ActivityIndicatorView::create(ui::ActivityIndicatorStyle::Gray);
    m_activity->setFrame(frame);
    if (animating)
        m_activity->startAnimating();
    addSubview(m_activity);
}

std::optional<ns::Data> SinglePhotoViewCell::fetchCachedImgData(const std::string& url) const
{
    if (url.empty())
        return std::nullopt;
    auto parsed = ns::URL::URLWithString(url);
    if (!parsed)
        return std::nullopt;
    auto path = HTDownloadCache::sharedCache()->pathToCachedResponseDataForURL(*parsed);
    if (!path)
        return std::nullopt;
    auto data = ns::FileManager::defaultManager().contentsAtPath(*path);
    if (data.isError())
        return std::nullopt;
    return data.release();
}

std::shared_ptr<cg::Image> SinglePhotoViewCell::fetchCachedImg(const std::string& url) const
{
    auto data = fetchCachedImgData(url);
    return data ? cg::Image::imageWithData(*data) : nullptr;
}

void SinglePhotoViewCell::startDownload(const std::string& url)
{
    if (url.empty())
        return;
    if (auto image = fetchCachedImg(url)) {
        m_activity->stopAnimating();
        showImage(image, 1);
        m_loaded = true;
        requestFinished();
        return;
    }
    startRequestWithURL(url);
}

void SinglePhotoViewCell::startRequestWithURL(const std::string& url)
{
    m_activity->startAnimating();
    auto request = QVLoadPolicy::request(ns::URL::URLWithString(url), QVLoadPolicy::kMaxCellPictureLength);
    request->setTimeOutSeconds(kRequestTimeout);
    request->setDownloadCache(HTDownloadCache::sharedCache().get());
    request->setCacheStoragePolicy(HTStorePermanently);
    request->setCachePolicy(HTCachePreferStored);
    // The blocks keep the cell alive until the answer has been shown.
    auto self = std::static_pointer_cast<SinglePhotoViewCell>(shared_from_this());
    std::weak_ptr<HTRequest> weakRequest = request;
    request->setCompletionBlock([self, weakRequest] {
        auto request = weakRequest.lock();
        self->displayImageWithData(request ? request->responseData() : std::nullopt);
    });
    request->setFailedBlock([self] { self->requestDidFail(); });
    request->startAsynchronous();
}

void SinglePhotoViewCell::requestDidFail()
{
    m_activity->stopAnimating();
    m_loaded = false;
}

void SinglePhotoViewCell::displayImageWithData(const std::optional<ns::Data>& data)
{
    std::shared_ptr<cg::Image> image = data ? cg::Image::imageWithData(*data) : nullptr;
    if (!image) {
        // An error page or bytes that are no picture: nothing arrived that can be shown.
        requestDidFail();
        return;
    }
    showImage(image, 0);
    m_activity->stopAnimating();
    m_loaded = true;
    if (m_isFadeIn)
        imageFadeIn();
    else
        requestFinished();
}

void SinglePhotoViewCell::showImage(std::shared_ptr<const cg::Image> image, double alpha)
{
    if (m_imageView)
        m_imageView->removeFromSuperview();
    m_imageView = ui::ImageView::create(resizeImageView(image));
    m_imageView->setImage(std::move(image));
    m_imageView->setAlpha(alpha);
    if (m_isClipsToBounds || m_isAutoFitCentral)
        m_imageView->setClipsToBounds(true);
    insertSubviewBelow(m_imageView, m_activity.get());
}

cg::Rect SinglePhotoViewCell::resizeImageView(const std::shared_ptr<const cg::Image>& image)
{
    if (!image)
        return {};
    auto view = bounds().size;
    auto size = image->size();
    if (!(size.width > 0) || !(size.height > 0))
        return {};
    if (m_isClipsToBounds) {
        double width, height;
        if (size.width > size.height) {
            width = view.width;
            height = size.height * view.width / size.width;
        } else {
            height = view.height;
            width = size.width * view.height / size.height;
        }
        return { (view.width - width) / 2, (view.height - height) / 2, width, height };
    }
    if (m_isAutoFitCentral)
        return { (view.width - size.width) / 2, (view.height - size.height) / 2, size.width, size.height };
    return { 0, 0, view.width, view.height };
}

void SinglePhotoViewCell::imageFadeIn() { performImageFadeIn(); }

void SinglePhotoViewCell::performImageFadeIn()
{
    auto self = std::static_pointer_cast<SinglePhotoViewCell>(shared_from_this());
    auto imageView = m_imageView;
    ui::View::animate(
        kFadeDuration, 0, ui::AnimationOptionAllowUserInteraction, [imageView] { imageView->setAlpha(1); },
        [self](bool) { self->requestFinished(); });
}

void SinglePhotoViewCell::requestFinished()
{
    if (m_imageView)
        m_imageView->setAlpha(1);
    if (m_didFinish)
        m_didFinish();
    if (m_isShadow)
        showShadow();
}

void SinglePhotoViewCell::showShadow()
{
    auto shadow = cg::Image::named(m_shadowImageNamed);
    if (!shadow || !m_imageView)
        return;
    auto size = shadow->size();
    auto view = ui::ImageView::create(
        cg::Rect { 0, m_imageView->frame().height() - size.height + 10, size.width, size.height });
    view->setImage(shadow);
    view->setAlpha(0);
    insertSubviewBelow(view, m_imageView.get());
    ui::View::animate(kFadeDuration, [view] { view->setAlpha(1); });
}
