#include "screens/info/SinglePhotoViewCell.h"

#include "cg/Image.h"
#include "http/HTDownloadCache.h"
#include "http/HTRequest.h"
#include "kit/QVLoadPolicy.h"
#include "kit/QVPictureDecoder.h"
#include "ns/DispatchQueue.h"
#include "ns/FileManager.h"
#include "ns/Log.h"
#include "ns/OperationQueue.h"
#include "ns/URL.h"
#include "ui/ImageView.h"
#include "ui/Screen.h"
#include "ui/SimpleControls.h"

#include <algorithm>
#include <filesystem>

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
    auto cache = HTDownloadCache::sharedCache();
    auto path = cache->pathToCachedResponseDataForURL(*parsed);
    if (!path)
        return std::nullopt;
    constexpr uint64_t bound = QVLoadPolicy::kMaxCellPictureLength;
    std::error_code error;
    auto size = std::filesystem::file_size(*path, error);
    if (error)
        return std::nullopt;
    if (size > bound) {
        // Longer than a download may be: no picture of a cell, and never read whole.
        ns::log("Cached picture %s is longer than %llu bytes; it is removed unread", *path,
            static_cast<unsigned long long>(bound));
        cache->removeCachedDataForURL(*parsed);
        return std::nullopt;
    }
    auto data = ns::FileManager::defaultManager().contentsAtPath(*path);
    // A file that grew since it was measured is no more read than one that was long already.
    if (data.isError() || data->length() > bound)
        return std::nullopt;
    return data.release();
}

void SinglePhotoViewCell::startDownload(const std::string& url)
{
    if (url.empty())
        return;
    m_url = url;
    m_activity->startAnimating();
    // The cell waits for its picture: the blocks keep it until then.
    auto self = std::static_pointer_cast<SinglePhotoViewCell>(shared_from_this());
    QVPictureDecoder::waitForPledge([self, url](QVPictureDecoder::Room room) {
        self->loadWithin(url, QVPictureDecoder::kPledgedBodyBytes, std::move(room), QVPictureDecoder::BodyRoom::Pledge);
    });
}

void SinglePhotoViewCell::loadWithin(
    const std::string& url, uint64_t limit, QVPictureDecoder::Room room, QVPictureDecoder::BodyRoom kind)
{
    m_room = std::move(room);
    auto size = bounds().size;
    auto box = QVPictureDecoder::boxForPoints(size.width, size.height, ui::Screen::mainScreen().scale());
    auto self = std::static_pointer_cast<SinglePhotoViewCell>(shared_from_this());
    ns::DispatchQueue::global()->async([self, url, box, limit, kind] {
        // A kept copy longer than the pledge is read once there is room for all of it.
        if (auto length = self->cachedLength(url); kind == QVPictureDecoder::BodyRoom::Pledge && length > limit) {
            ns::DispatchQueue::main()->async([self, url, length] { self->waitForRoomOf(url, length); });
            return;
        }
        auto data = self->fetchCachedImgData(url);
        if (!data) {
            ns::DispatchQueue::main()->async([self, url, limit, kind] { self->startRequestWithin(url, limit, kind); });
            return;
        }
        // A picture seen before comes from the cache without a request, decoded like a new one.
        QVPictureDecoder::decodeWithin(kind, std::move(*data), box, 1,
            [self, url, limit, kind](std::shared_ptr<cg::Image> image, QVPictureDecoder::Verdict verdict) {
                if (verdict == QVPictureDecoder::Verdict::NotAPicture) {
                    // A kept copy that is no picture (a captive portal's page) is asked for again,
                    // once it is gone from the cache.
                    self->discardCachedCopy([self, url, limit, kind] { self->startRequestWithin(url, limit, kind); });
                    return;
                }
                if (!image) {
                    self->requestDidFail();
                    return;
                }
                self->m_activity->stopAnimating();
                self->showImage(std::move(image), 1);
                self->m_loaded = true;
                self->m_room.reset();
                self->requestFinished();
            });
    });
}

void SinglePhotoViewCell::waitForRoomOf(const std::string& url, uint64_t length)
{
    // The pledge goes back first, for the loads that wait on it.
    m_room.reset();
    auto self = std::static_pointer_cast<SinglePhotoViewCell>(shared_from_this());
    QVPictureDecoder::waitForRoom(length, [self, url, length](QVPictureDecoder::Room room) {
        self->loadWithin(url, length, std::move(room), QVPictureDecoder::BodyRoom::Whole);
    });
}

void SinglePhotoViewCell::requestWhole(const std::string& url, uint64_t length)
{
    // The pledge goes back first, for the loads that wait on it. No room is held while the server
    // sends the body: its bytes take room once they are there.
    m_room.reset();
    startRequestWithin(url, length, QVPictureDecoder::BodyRoom::OnArrival);
}

uint64_t SinglePhotoViewCell::cachedLength(const std::string& url) const
{
    auto parsed = ns::URL::URLWithString(url);
    if (url.empty() || !parsed)
        return 0;
    auto path = HTDownloadCache::sharedCache()->pathToCachedResponseDataForURL(*parsed);
    if (!path)
        return 0;
    std::error_code error;
    auto size = std::filesystem::file_size(*path, error);
    // A copy past the cap counts as the cap: within that room it is removed unread.
    return error ? 0 : std::min<uint64_t>(size, QVLoadPolicy::kMaxCellPictureLength);
}

void SinglePhotoViewCell::discardCachedCopy(std::function<void()> then) const
{
    auto url = ns::URL::URLWithString(m_url);
    ns::DispatchQueue::global()->async([url, then = std::move(then)] {
        if (url)
            HTDownloadCache::sharedCache()->removeCachedDataForURL(*url);
        if (then)
            ns::DispatchQueue::main()->async(then);
    });
}

void SinglePhotoViewCell::decodePicture(ns::Data data, QVPictureDecoder::BodyRoom room,
    std::function<void(SinglePhotoViewCell&, std::shared_ptr<cg::Image>)> show)
{
    auto size = bounds().size;
    auto box = QVPictureDecoder::boxForPoints(size.width, size.height, ui::Screen::mainScreen().scale());
    // The cell waits for its picture: the decoder's answer keeps it until then.
    auto self = std::static_pointer_cast<SinglePhotoViewCell>(shared_from_this());
    QVPictureDecoder::decodeWithin(room, std::move(data), box, 1,
        [self, show = std::move(show)](std::shared_ptr<cg::Image> image, QVPictureDecoder::Verdict verdict) {
            // An error page or bytes that are no picture are not kept for the next showing.
            if (verdict == QVPictureDecoder::Verdict::NotAPicture)
                self->discardCachedCopy();
            show(*self, std::move(image));
        });
}

void SinglePhotoViewCell::startRequestWithURL(const std::string& url)
{
    startRequestWithin(url, QVLoadPolicy::kMaxCellPictureLength, QVPictureDecoder::BodyRoom::OnArrival);
}

void SinglePhotoViewCell::startRequestWithin(const std::string& url, uint64_t limit, QVPictureDecoder::BodyRoom kind)
{
    m_url = url;
    m_activity->startAnimating();
    auto request = QVLoadPolicy::request(ns::URL::URLWithString(url), limit);
    request->setTimeOutSeconds(kRequestTimeout);
    request->setDownloadCache(HTDownloadCache::sharedCache().get());
    request->setCacheStoragePolicy(HTStorePermanently);
    request->setCachePolicy(HTCachePreferStored);
    // The blocks keep the cell alive until the answer has been shown.
    auto self = std::static_pointer_cast<SinglePhotoViewCell>(shared_from_this());
    std::weak_ptr<HTRequest> weakRequest = request;
    request->setCompletionBlock([self, weakRequest, kind] {
        auto request = weakRequest.lock();
        self->displayWithin(request ? request->responseData() : std::nullopt, kind);
    });
    request->setFailedBlock([self, weakRequest, url, limit, kind] {
        // Longer than the pledge: asked for again whole.
        auto request = weakRequest.lock();
        if (kind == QVPictureDecoder::BodyRoom::Pledge && request) {
            auto needed = QVPictureDecoder::roomBeyondPledge(request->contentLength(), request->totalBytesRead(),
                QVLoadPolicy::kMaxCellPictureLength,
                request->isResponseCompressed() ? QVPictureDecoder::Coding::Coded : QVPictureDecoder::Coding::Identity);
            if (needed && *needed > limit) {
                self->requestWhole(url, *needed);
                return;
            }
        }
        self->requestDidFail();
    });
    // Beside the HTTP client's shared queue: loads waiting on slow servers hold back no other.
    QVPictureDecoder::loadQueue()->addOperation(request);
}

void SinglePhotoViewCell::requestDidFail()
{
    m_activity->stopAnimating();
    m_loaded = false;
    m_room.reset();
}

void SinglePhotoViewCell::displayImageWithData(const std::optional<ns::Data>& data)
{
    displayWithin(data, QVPictureDecoder::BodyRoom::OnArrival);
}

void SinglePhotoViewCell::displayWithin(const std::optional<ns::Data>& data, QVPictureDecoder::BodyRoom room)
{
    if (!data || data->isEmpty()) {
        requestDidFail();
        return;
    }
    decodePicture(*data, room, [](SinglePhotoViewCell& self, std::shared_ptr<cg::Image> image) {
        if (!image) {
            // An error page or bytes that are no picture: nothing arrived that can be shown.
            self.requestDidFail();
            return;
        }
        self.showImage(std::move(image), 0);
        self.m_activity->stopAnimating();
        self.m_loaded = true;
        self.m_room.reset();
        if (self.m_isFadeIn)
            self.imageFadeIn();
        else
            self.requestFinished();
    });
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
    // A fade that never ends (the cell left the screen first) must not keep the cell alive.
    std::weak_ptr<SinglePhotoViewCell> weakSelf = std::static_pointer_cast<SinglePhotoViewCell>(shared_from_this());
    auto imageView = m_imageView;
    ui::View::animate(
        kFadeDuration, 0, ui::AnimationOptionAllowUserInteraction, [imageView] { imageView->setAlpha(1); },
        [weakSelf](bool) {
            if (auto self = weakSelf.lock())
                self->requestFinished();
        });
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
