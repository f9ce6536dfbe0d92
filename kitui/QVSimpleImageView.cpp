/*
 * Loads one remote picture at a time and shows it, with an activity indicator meanwhile. A load
 * waits for decoder room, asks the file for its bytes, passes them to the decoder and ends in
 * pictureDecoded, which updates the view. Each load carries the number it got from m_loadCount,
 * and callbacks compare it to drop answers that a newer load has overtaken. They hold the view
 * weakly, so a pending load does not keep it alive, and a dropped load still answers its
 * completion with false.
 */
#include "kitui/QVSimpleImageView.h"

#include "cg/Image.h"
#include "ui/ImageView.h"
#include "ui/Screen.h"
#include "ui/SimpleControls.h"

#include <algorithm>

std::shared_ptr<QVSimpleImageView> QVSimpleImageView::create(const cg::Rect& frame)
{
    return make<QVSimpleImageView>(frame);
}

QVSimpleImageView::QVSimpleImageView(const cg::Rect& frame)
    : View(frame)
{
}

// Created at the first call and added as a subview. Code that just wants to know whether there is
// a picture reads m_imageView instead, so as not to create one.
const std::shared_ptr<ui::ImageView>& QVSimpleImageView::imageView()
{
    if (!m_imageView) {
        m_imageView = ui::ImageView::create(cg::Rect {});
        addSubview(m_imageView);
    }
    return m_imageView;
}

// Returns null when the indicator is hidden and none exists yet, so callers test the result.
const std::shared_ptr<ui::ActivityIndicatorView>& QVSimpleImageView::activityIndicatorView()
{
    if (!m_activityIndicatorView && !m_hideActivityIndicator) {
        auto indicator = ui::ActivityIndicatorView::create(ui::ActivityIndicatorStyle::Gray);
        cg::Size size = indicator->bounds().size;
        indicator->setFrame(
            { (bounds().width() - size.width) / 2, (bounds().height() - size.height) / 2, size.width, size.height });
        // layoutSubviews does not place the indicator; the four flexible margins keep it centred
        // when the view changes size.
        indicator->setAutoresizingMask(ui::AutoresizingFlexibleLeftMargin | ui::AutoresizingFlexibleRightMargin
            | ui::AutoresizingFlexibleTopMargin | ui::AutoresizingFlexibleBottomMargin);
        addSubview(indicator);
        m_activityIndicatorView = indicator;
    }
    return m_activityIndicatorView;
}

// Null is accepted and just removes the current one. The new indicator keeps the frame and
// animation state it came with.
void QVSimpleImageView::setActivityIndicatorView(std::shared_ptr<ui::ActivityIndicatorView> indicator)
{
    if (m_activityIndicatorView)
        m_activityIndicatorView->removeFromSuperview();
    m_activityIndicatorView = std::move(indicator);
    if (m_activityIndicatorView)
        addSubview(m_activityIndicatorView);
    setNeedsLayout();
}

void QVSimpleImageView::setLoading(bool loading)
{
    m_loading = loading;
    if (loading) {
        // Starting goes through the accessor, which may create the indicator; stopping reads the
        // member, so none is made merely to be stopped.
        if (auto& indicator = activityIndicatorView())
            indicator->startAnimating();
    } else if (m_activityIndicatorView) {
        m_activityIndicatorView->stopAnimating();
    }
}

void QVSimpleImageView::setHideActivityIndicator(bool hide)
{
    // Stored before the accessor is used below, because the accessor refuses to create an
    // indicator while this flag is set.
    m_hideActivityIndicator = hide;
    if (hide) {
        if (m_activityIndicatorView)
            m_activityIndicatorView->setHidden(true);
        return;
    }
    if (m_loading) {
        if (auto& indicator = activityIndicatorView()) {
            indicator->setHidden(false);
            indicator->startAnimating();
        }
    }
}

// The view keeps the mode as given, for layoutSubviews and pictureBox. The image view gets 0 for
// the two fitting modes, as layoutSubviews already gives its frame the picture's proportions.
void QVSimpleImageView::setImageContentMode(int mode)
{
    m_imageContentMode = mode;
    bool fitting = mode == kContentModeFitHeight || mode == kContentModeFitWidth;
    int platformMode = fitting ? 0 : mode;
    // Keeps the cast below within the enumeration: a mode below 0 or past Center becomes 0.
    if (platformMode < 0 || platformMode > int(ui::ContentMode::Center))
        platformMode = 0;
    imageView()->setContentMode(static_cast<ui::ContentMode>(platformMode));
    setNeedsLayout();
}

std::string QVSimpleImageView::URL() const { return m_file ? m_file->originURL() : std::string {}; }

void QVSimpleImageView::asyncLoadWithURL(const std::string& url, Completion completion)
{
    asyncLoadWithFile(QVRemoteFile::fileWithURL(url), std::move(completion));
}

// The picture already shown stays until the new load ends. Without a file the load ends within
// this call: the picture is cleared and the completion hears false.
void QVSimpleImageView::asyncLoadWithFile(std::shared_ptr<QVRemoteFile> file, Completion completion)
{
    m_file = std::move(file);
    // From here on, callbacks of earlier loads no longer match the count and give up.
    unsigned load = ++m_loadCount;
    // The room of a load this one overtakes goes to whoever waits for it.
    m_room.reset();
    setLoading(true);
    if (!m_file) {
        dataArrived(load, std::nullopt, completion, false, QVPictureDecoder::BodyRoom::OnArrival);
        return;
    }
    requestFile(load, completion, false);
}

void QVSimpleImageView::requestFile(unsigned load, const Completion& completion, bool retried)
{
    std::weak_ptr<QVSimpleImageView> weakSelf = std::static_pointer_cast<QVSimpleImageView>(shared_from_this());
    // The request waits for room before any bytes are asked for. If the view is gone or has moved
    // on by then, the room passed in is released as the callback returns.
    QVPictureDecoder::waitForPledge([weakSelf, load, completion, retried](QVPictureDecoder::Room room) {
        auto self = weakSelf.lock();
        if (!self || load != self->m_loadCount) {
            if (completion)
                completion(false);
            return;
        }
        // m_file is set here: it changes only together with m_loadCount, which was just compared,
        // and requestFile is called only with a file.
        self->requestFileWithin(load, completion, retried,
            std::min(QVPictureDecoder::kPledgedBodyBytes, self->m_file->maximumLength()), std::move(room),
            QVPictureDecoder::BodyRoom::Pledge);
    });
}

// One step of a load that takes up to three. A body that fits its pledge is done after the first.
// Suppose the pledge is 1 MB and a server sends 3 MB: the Pledge step answers with the length,
// OnArrival brings the body into the kept copy, and Whole reads it once 3 MB of room is free. A
// long copy already on the disk skips the middle step.
void QVSimpleImageView::requestFileWithin(unsigned load, const Completion& completion, bool retried, uint64_t limit,
    QVPictureDecoder::Room room, QVPictureDecoder::BodyRoom kind)
{
    // The view holds the room, not the load: a view that goes gives its room back.
    m_room = std::move(room);
    std::weak_ptr<QVSimpleImageView> weakSelf = std::static_pointer_cast<QVSimpleImageView>(shared_from_this());
    // Held apart from m_file, which a newer load may replace before the answer comes; the limit
    // below must be that of the file asked.
    auto file = m_file;
    auto answered = [weakSelf, file, load, completion, retried, kind](
                        std::optional<ns::Data> data, std::optional<QVRemoteFile::Needed> needed) {
        auto self = weakSelf.lock();
        if (!self) {
            if (completion)
                completion(false);
            return;
        }
        // A Whole answer never leads to another request, and OnArrival leads to one only for a
        // kept copy, so the chain ends.
        bool again = kind == QVPictureDecoder::BodyRoom::Pledge
            || (kind == QVPictureDecoder::BodyRoom::OnArrival && needed && needed->kept);
        if (!needed || !again || load != self->m_loadCount) {
            // Bytes, failures and overtaken loads all go this way; dataArrived tells them apart.
            self->dataArrived(load, std::move(data), completion, retried, kind);
            return;
        }
        // The pledge is given back first, for the loads that wait on it.
        self->m_room.reset();
        uint64_t length = std::min(needed->length, file->maximumLength());
        if (!needed->kept) {
            // Longer than its pledge: asked for again whole, without room while a server sends it.
            self->requestFileWithin(load, completion, retried, length, nullptr, QVPictureDecoder::BodyRoom::OnArrival);
            return;
        }
        // A copy kept on the disk is read once there is room for all of it.
        QVPictureDecoder::waitForRoom(length, [weakSelf, load, completion, retried, length](auto room) {
            auto self = weakSelf.lock();
            if (!self || load != self->m_loadCount) {
                if (completion)
                    completion(false);
                return;
            }
            self->requestFileWithin(
                load, completion, retried, length, std::move(room), QVPictureDecoder::BodyRoom::Whole);
        });
    };
    // A file that keeps no copies may answer this with the bytes themselves, which then go to
    // dataArrived without a Whole step.
    if (kind == QVPictureDecoder::BodyRoom::OnArrival)
        file->asyncKeepWhole(limit, std::move(answered));
    else
        file->asyncRequestWithinLength(limit, std::move(answered));
}

void QVSimpleImageView::reloadIfWithoutPicture()
{
    // A load under way is left to finish, so repeated calls do not restart it.
    if (m_loading || !m_file || (m_imageView && m_imageView->image()))
        return;
    asyncLoadWithFile(m_file);
}

void QVSimpleImageView::dataArrived(unsigned load, std::optional<ns::Data> data, const Completion& completion,
    bool retried, QVPictureDecoder::BodyRoom room)
{
    // A slower, older load never replaces the picture of the one asked for last.
    if (load != m_loadCount) {
        if (completion)
            completion(false);
        return;
    }
    // An empty body counts as a failure: it clears the picture and ends the load without decoding.
    if (!data || data->isEmpty()) {
        pictureDecoded(load, nullptr, completion);
        return;
    }
    // Read now and carried along, because it describes the file's last answer and a later request
    // could change it before decoding ends.
    bool fromCache = m_file && m_file->answeredFromCache();
    // Decoded away from the main thread, at no more pixels than the view shows it, within the room
    // the view holds or once there is room for it.
    std::weak_ptr<QVSimpleImageView> weakSelf = std::static_pointer_cast<QVSimpleImageView>(shared_from_this());
    QVPictureDecoder::decodeWithin(room, std::move(*data), pictureBox(), 1,
        [weakSelf, load, completion, retried, fromCache](
            std::shared_ptr<cg::Image> image, QVPictureDecoder::Verdict verdict) {
            auto self = weakSelf.lock();
            if (!self) {
                if (completion)
                    completion(false);
                return;
            }
            // A captive portal's page or an error page sent as a success is no picture: it is not
            // kept, and a kept one is asked for again from the server, once.
            if (verdict == QVPictureDecoder::Verdict::NotAPicture && load == self->m_loadCount && self->m_file) {
                // Discarded before asking again, or the same kept bytes would come back. Bytes
                // fresh from the server are discarded too, but end the load without a picture.
                self->m_file->discardCachedCopy();
                if (fromCache && !retried) {
                    // Given back before requestFile waits for a new pledge, so the view does not
                    // hold room while queueing for more. Passing true for retried stops a second
                    // round.
                    self->m_room.reset();
                    self->requestFile(load, completion, true);
                    return;
                }
            }
            self->pictureDecoded(load, std::move(image), completion);
        });
}

// The box limits how large a picture is decoded. A view of 100 by 50 points fitted to its height,
// on a screen of 320 by 480, asks for 320 by 50 points, as a wide picture may extend past its
// sides.
QVPictureDecoder::Box QVSimpleImageView::pictureBox() const
{
    auto& screen = ui::Screen::mainScreen();
    double scale = screen.scale();
    cg::Size size = bounds().size;
    cg::Size screenSize = screen.bounds().size;
    // Fitted to one side, a picture may overhang the other: that side is bounded by the screen.
    if (m_imageContentMode == kContentModeFitHeight)
        size.width = std::max(size.width, screenSize.width);
    else if (m_imageContentMode == kContentModeFitWidth)
        size.height = std::max(size.height, screenSize.height);
    // A view not laid out yet shows its picture at most at the screen's size.
    if (!(size.width > 0 && size.height > 0))
        size = screenSize;
    return QVPictureDecoder::boxForPoints(size.width, size.height, scale);
}

// The end of a load, with or without a picture; null clears the one shown. The completion runs
// last, when loading is off and the room is free, so it may start another load.
void QVSimpleImageView::pictureDecoded(unsigned load, std::shared_ptr<cg::Image> image, const Completion& completion)
{
    if (load != m_loadCount) {
        if (completion)
            completion(false);
        return;
    }
    setLoading(false);
    m_room.reset();
    auto& view = imageView();
    // Made transparent before the image is set, or the new picture would show at full strength
    // before fading in.
    if (m_feedIn)
        view->setAlpha(0);
    view->setImage(image);
    setNeedsLayout();
    if (m_feedIn)
        ui::View::animate(kFadeDuration, [&] { view->setAlpha(1.0); });
    if (completion)
        completion(image != nullptr);
}

void QVSimpleImageView::layoutSubviews()
{
    if (!m_imageView)
        return;
    cg::Rect b = bounds();
    auto image = m_imageView->image();
    bool fitting = m_imageContentMode == kContentModeFitHeight || m_imageContentMode == kContentModeFitWidth;
    cg::Size size = image ? image->size() : cg::Size {};
    // A picture with a zero side would divide by zero below, so it takes the plain frame instead.
    if (image && fitting && size.width > 0 && size.height > 0) {
        double width;
        double height;
        if (m_imageContentMode == kContentModeFitHeight) {
            height = b.height();
            width = size.width * b.height() / size.height;
        } else {
            width = b.width();
            height = size.height * b.width() / size.width;
        }
        // In a view of 100 by 50, a picture of 400 by 100 fitted to the height becomes 200 by 50
        // at x = -50, overhanging both sides equally. Fitted to the width it is 100 by 25 at y =
        // 12.5.
        m_imageView->setFrame({ (b.width() - width) / 2, (b.height() - height) / 2, width, height });
        return;
    }
    m_imageView->setFrame(b);
}
