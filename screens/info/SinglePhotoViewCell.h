#pragma once

#include "kit/QVPictureDecoder.h"
#include "ns/Data.h"
#include "ui/View.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace cg {
class Image;
}
namespace ui {
class ActivityIndicatorView;
class ImageView;
} // namespace ui

// One remote picture: loaded through the HTTP client's download cache (a picture seen before shows
// without a request, read off the main thread), decoded by the kit's picture decoder at the size
// shown, a spinner meanwhile, fitted into the view and faded in. Bytes that are no picture are not
// kept in the cache. A cell loads once; a new picture is a new cell. Main thread only.
class SinglePhotoViewCell : public ui::View {
public:
    static constexpr double kFadeDuration = 0.5;
    static constexpr double kRequestTimeout = 10;

    static std::shared_ptr<SinglePhotoViewCell> create(const cg::Rect& frame = {});

    // Told when the picture is shown.
    void setRequestDidFinishHandler(std::function<void()> handler) { m_didFinish = std::move(handler); }
    const std::shared_ptr<ui::ImageView>& imageView() const { return m_imageView; }
    const std::shared_ptr<ui::ActivityIndicatorView>& activity() const { return m_activity; }
    const std::string& shadowImageNamed() const { return m_shadowImageNamed; }
    void setShadowImageNamed(std::string name) { m_shadowImageNamed = std::move(name); }
    bool isShadow() const { return m_isShadow; }
    void setIsShadow(bool shadow) { m_isShadow = shadow; }
    bool isFadeIn() const { return m_isFadeIn; }
    void setIsFadeIn(bool fade) { m_isFadeIn = fade; }
    // Fits the picture's long side into the view, centred.
    bool isClipsToBounds() const { return m_isClipsToBounds; }
    void setIsClipsToBounds(bool clips) { m_isClipsToBounds = clips; }
    // Keeps the picture's own size, centred.
    bool isAutoFitCentral() const { return m_isAutoFitCentral; }
    void setIsAutoFitCentral(bool fit) { m_isAutoFitCentral = fit; }
    // Whether a picture arrived (no after a failure, and after bytes that are no picture).
    bool loaded() const { return m_loaded; }

    void startDownload(const std::string& url);
    void resetActivity(const cg::Rect&);
    // The cached copy of the picture at `url`, read within the bound of a download; a longer file
    // is removed unread. Reads a file: call it away from the main thread.
    std::optional<ns::Data> fetchCachedImgData(const std::string& url) const;
    void startRequestWithURL(const std::string& url);
    void requestDidFail();
    void displayImageWithData(const std::optional<ns::Data>&);
    cg::Rect resizeImageView(const std::shared_ptr<const cg::Image>&);
    void imageFadeIn();
    void performImageFadeIn();
    void showShadow();
    void requestFinished();

    std::string className() const override { return "SinglePhotoViewCell"; }

protected:
    friend class ui::View;
    explicit SinglePhotoViewCell(const cg::Rect& frame);
    void didCreate() override;

private:
    // Decodes off the main thread at the size the cell shows, within the room the cell holds or once
    // there is room for it, then calls `show` on the main thread.
    void decodePicture(ns::Data, QVPictureDecoder::BodyRoom,
        std::function<void(SinglePhotoViewCell&, std::shared_ptr<cg::Image>)> show);
    void displayWithin(const std::optional<ns::Data>&, QVPictureDecoder::BodyRoom);
    // Takes the cached copy out of the download cache off the main thread, then calls `then` on the
    // main thread.
    void discardCachedCopy(std::function<void()> then = {}) const;
    void showImage(std::shared_ptr<const cg::Image>, double alpha);
    // Loads the picture, from the cache or the server, within `limit` bytes and the `room` held for
    // them: a kept copy longer than a pledge waits for room for all of it, and a body from the server
    // longer than a pledge is asked for again whole, without room, and decoded once there is room
    // for its bytes.
    void loadWithin(const std::string& url, uint64_t limit, QVPictureDecoder::Room, QVPictureDecoder::BodyRoom);
    void waitForRoomOf(const std::string& url, uint64_t length);
    void requestWhole(const std::string& url, uint64_t length);
    void startRequestWithin(const std::string& url, uint64_t limit, QVPictureDecoder::BodyRoom);
    // The length of the kept copy of `url` (0 without one), at most the cap. Reads the
    // file system: call it away from the main thread.
    uint64_t cachedLength(const std::string& url) const;

    std::function<void()> m_didFinish;
    std::shared_ptr<ui::ImageView> m_imageView;
    std::shared_ptr<ui::ActivityIndicatorView> m_activity;
    std::string m_shadowImageNamed;
    bool m_isShadow { false };
    bool m_isFadeIn { true };
    bool m_isClipsToBounds { false };
    bool m_isAutoFitCentral { false };
    bool m_loaded { false };
    std::string m_url;
    // The decoder's room for this cell's body (a pledge, or room for a kept copy read whole), held
    // from the cache read or request until the picture is shown or given up, or the body is asked
    // for again whole.
    QVPictureDecoder::Room m_room;
};
